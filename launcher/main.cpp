// The launcher's entry: the toolkit converts the arguments, creates the
// launcher_app through the registered factory (after comparing its build
// options with the program's), runs OnInit, the event loop and OnExit.
#include <wx/app.h>

#include "launcher_app.h"

wxIMPLEMENT_APP_NO_MAIN(launcher_app);

int main(int argc, char** argv)
{
    return wxEntry(argc, argv);
}
