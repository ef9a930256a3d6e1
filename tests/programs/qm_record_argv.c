/* A stand-in for a client image or a browser: writes what it was started
 * with to the file named by QM_RECORD_FILE, one item a line:
 *   argc=N, argv[i]=..., session_leader=0|1, env=<QM_RECORD_ENV>
 * then exits with QM_RECORD_EXIT (default 0), or kills itself with SIGKILL
 * when QM_RECORD_SIGNAL is set. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* out = getenv("QM_RECORD_FILE");
    if (out) {
        /* Written aside and renamed, so a reader never sees half of it. */
        char tmp[4096];
        snprintf(tmp, sizeof tmp, "%s.part", out);
        FILE* f = fopen(tmp, "w");
        if (f) {
            const char* env = getenv("QM_RECORD_ENV");
            fprintf(f, "argc=%d\n", argc);
            for (int i = 0; i < argc; i++)
                fprintf(f, "argv[%d]=%s\n", i, argv[i]);
            fprintf(f, "session_leader=%d\n", getsid(0) == getpid() ? 1 : 0);
            fprintf(f, "env=%s\n", env ? env : "(unset)");
            if (fclose(f) == 0)
                rename(tmp, out);
        }
    }
    if (getenv("QM_RECORD_SIGNAL"))
        raise(SIGKILL);
    const char* code = getenv("QM_RECORD_EXIT");
    return code ? atoi(code) : 0;
}
