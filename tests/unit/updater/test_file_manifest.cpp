#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pelu_file_manifest.h"
#include "qm_peer.h"
#include "qm_test.h"
#include "vorn_log.h"

namespace {

using qm_test::LogCapture;
using qm_test::TempDir;

// Compared byte for byte with saved files, so a change of wording in the save code must be made
// here too. It ends in a blank line, and load() passes over all five lines without making an
// entry.
const char kHeader[] = "# This is an automatically generated file - do not modify\n"
                       "# It contains a list of the files currently managed by the\n"
                       "# updater.  Changing or deleting it may cause your next\n"
                       "# update to download far more things than it needs.\n"
                       "\n";

const char kHash[] = "0123456789abcdef0123"; // 20 characters: not reported as short

// ---- the line parser -------------------------------------------------

struct Parsed {
    // Starts at a value that is neither of the two results the tests expect: 1 for an accepted
    // line, 0 for a syntax error.
    int result = -1;
    pelu_manifest_entry* entry = NULL;
    std::string log;
    Parsed(const std::string& line, const char* source = "file manifest")
    {
        // The capture lives only as long as the constructor, so its text is copied into the member
        // before it goes away.
        LogCapture capture;
        entry = (pelu_manifest_entry*)1; // must be cleared by the parser
        result = pelu_parse_manifest_line(source, line.c_str(), &entry);
        log = capture.text();
    }
    // The caller owns a parsed entry: release() comes first, then the delete of the node itself.
    // The marker value 1 is skipped because it would not be a real pointer if the parser had left
    // it in place.
    ~Parsed()
    {
        if (entry && entry != (pelu_manifest_entry*)1) {
            entry->release();
            delete entry;
        }
    }
};

TEST(ManifestLine, RecordLines)
{
    // The hash needs ten leading digits or lowercase a-f; after those, any characters up to the
    // next blank belong to it, even a carriage return. The size is read like a decimal prefix:
    // "12abc" gives 12, and "+abc" passes as 0. The name is the rest of the line after the blanks
    // that follow the size, so its inner and trailing blanks stay.
    struct Case {
        std::string line;
        const char* hash;
        int size;
        const char* name;
    } cases[] = {
        {std::string(kHash) + " 100 my file", kHash, 100, "my file"},
        {std::string(" \t ") + kHash + " 100 my file", kHash, 100, "my file"},
        {"0123456789ABCDEFxyz 5 n", "0123456789ABCDEFxyz", 5, "n"},
        {"0123456789 -7 n", "0123456789", -7, "n"},
        {"0123456789 +abc n", "0123456789", 0, "n"},
        {"0123456789 12abc n", "0123456789", 12, "n"},
        {"0123456789 +42 n", "0123456789", 42, "n"},
        {"0123456789\t1\tname", "0123456789", 1, "name"},
        {"0123456789   1   name with  inner \t blanks \t ", "0123456789", 1,
            "name with  inner \t blanks \t "},
        {"0123456789 1 #not a comment", "0123456789", 1, "#not a comment"},
        {"0123456789 1 sub/dir/file.bin", "0123456789", 1, "sub/dir/file.bin"},
        {"0123456789 1 name\r", "0123456789", 1, "name\r"},
        {"0123456789\r 1 n", "0123456789\r", 1, "n"},
        {"ffffffffff 2147483647 big", "ffffffffff", INT_MAX, "big"},
        {"ffffffffff -2147483648 small", "ffffffffff", INT_MIN, "small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p(c.line);
        // These two stop the test on failure, because the checks below read through the entry
        // pointer.
        ASSERT_EQ(p.result, 1);
        ASSERT_NE(p.entry, nullptr);
        EXPECT_STREQ(p.entry->hash, c.hash);
        EXPECT_EQ(p.entry->size, c.size);
        EXPECT_STREQ(p.entry->name, c.name);
        // The parser hands back an unlinked entry; putting it into a list is left to the caller.
        EXPECT_EQ(p.entry->next, nullptr);
        EXPECT_EQ(p.log, "");
    }
}

// Result 1 alone does not mean that there is a record: callers must also look at the entry
// pointer. A # counts as a comment mark only as the first non-blank character, so "#0123456789 1
// n" gives nothing while a name may begin with #.
TEST(ManifestLine, CommentsAndBlankLinesGiveNoEntry)
{
    for (const char* line :
        {"", "   ", "\t", "#", "# comment", "  \t# indented comment", "#0123456789 1 n"}) {
        SCOPED_TRACE(line);
        Parsed p(line);
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.entry, nullptr);
        EXPECT_EQ(p.log, "");
    }
}

// The fields are checked from left to right and the first fault is the one reported: "0123456789"
// lacks both size and name but is logged for its size. A lone "-" is refused as a size. The logged
// line is the input unchanged, leading blanks included.
TEST(ManifestLine, SyntaxErrorsAreLoggedWithTheLine)
{
    struct Case {
        std::string line;
        const char* fault;
    } cases[] = {
        {"012345678g 1 n", "bad or missing hash field"},
        {"012345 1 n", "bad or missing hash field"},
        {"012345678A 1 n", "bad or missing hash field"},
        {"  012345678", "bad or missing hash field"},
        {"x", "bad or missing hash field"},
        {"0123456789", "bad or missing file size"},
        {"0123456789   ", "bad or missing file size"},
        {"0123456789 - n", "bad or missing file size"},
        {"0123456789 -x n", "bad or missing file size"},
        {"0123456789 x12 n", "bad or missing file size"},
        {"0123456789 100", "missing file name"},
        {"0123456789 100 \t ", "missing file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p(c.line);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.entry, nullptr);
        EXPECT_EQ(p.log,
            std::string("Syntax error in file manifest - ") + c.fault + " for line:\n" + c.line + "\n");
    }
    // A null source name must not stop the report; it appears as (null) in the message.
    Parsed unnamed("bad", NULL);
    EXPECT_EQ(unnamed.log, "Syntax error in (null) - bad or missing hash field for line:\nbad\n");
}

// The field here has 7010 characters. The first 5999 are kept and the other 1011 are skipped, not
// taken for the size, which is why the name still comes out as "n".
TEST(ManifestLine, HashFieldKeepsAtMost5999Characters)
{
    std::string hash = "abcdef0123" + std::string(7000, 'Z');
    Parsed p(hash + " 3 n");
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(std::string(p.entry->hash), hash.substr(0, 5999));
    EXPECT_STREQ(p.entry->name, "n");
}

// ---- the manifest ----------------------------------------------------

std::vector<std::string> names_of(const pelu_file_manifest& m)
{
    // Walks the list itself and not the index, so it shows the order and also entries that the
    // index does not know.
    std::vector<std::string> out;
    for (const pelu_manifest_entry* e = m.entries; e; e = e->next)
        out.push_back(e->name);
    return out;
}

// Builds an entry that only borrows the caller's strings. It must not be released, and it must not
// outlive them; this works with update_entry because that makes its own copies.
pelu_manifest_entry record(const char* name, const char* hash, int size)
{
    pelu_manifest_entry e;
    e.clear();
    e.name = (char*)name;
    e.hash = (char*)hash;
    e.size = size;
    return e;
}

// Only the name matters for the lookup, so the key carries no hash and a size of 0.
pelu_manifest_entry* found(pelu_file_manifest& m, const char* name)
{
    pelu_manifest_entry key = record(name, NULL, 0);
    return m.find(&key);
}

// Formats a line as the save writes it, and also serves to make input files. The size is
// right-aligned in ten columns: 7 becomes nine blanks and a 7, while -2147483648 needs eleven and
// simply widens the line.
std::string line(const char* hash, int size, const char* name)
{
    char buffer[7000];
    snprintf(buffer, sizeof buffer, "%s %10d %s\n", hash, size, name);
    return buffer;
}

TEST(FileManifest, SaveWritesTheHeaderAndOneLinePerEntry)
{
    TempDir dir;
    pelu_file_manifest m;
    struct Row {
        const char* name;
        int size;
        const char* columns; // the size as written
    } rows[] = {
        {"a", 1048576, "   1048576"},
        {"b c", 0, "         0"},
        {"d", -2147483648, "-2147483648"},
        {"e", 2147483647, "2147483647"},
    };
    std::string expected = kHeader;
    for (const Row& r : rows) {
        pelu_manifest_entry e = record(r.name, kHash, r.size);
        m.update_entry(&e);
    }
    // update_entry puts each new name first: the file lists them in reverse.
    for (int i = 3; i >= 0; i--)
        expected += std::string(kHash) + " " + rows[i].columns + " " + rows[i].name + "\n";
    EXPECT_EQ(m.save_file(dir.file("m.lst").c_str()), 1);
    EXPECT_EQ(qm_test::read_file(dir.file("m.lst")), expected);
    // The text is first written under the name with .tmp added, and a successful save must leave
    // nothing there.
    EXPECT_FALSE(qm_test::file_exists(dir.file("m.lst.tmp")));
}

// Zero entries is a valid load with result 0, to be kept apart from -1 for a failed one.
TEST(FileManifest, SaveOfAnEmptyManifestIsTheHeaderAlone)
{
    TempDir dir;
    LogCapture log;
    pelu_file_manifest m;
    EXPECT_EQ(m.save_file(dir.file("m.lst").c_str()), 1);
    EXPECT_EQ(qm_test::read_file(dir.file("m.lst")), kHeader);
    EXPECT_EQ(log.text(), "");
    pelu_file_manifest back;
    EXPECT_EQ(back.load(dir.file("m.lst").c_str()), 0);
}

// A hash of 12 characters is below the expected 20 but starts with ten hex digits, so it can be
// read back. It therefore earns a message and is still written.
TEST(FileManifest, ShortHashIsReportedAndWritten)
{
    TempDir dir;
    LogCapture log;
    pelu_file_manifest m;
    pelu_manifest_entry e = record("client", "0123456789ab", 7);
    m.update_entry(&e);
    EXPECT_EQ(m.save_file(dir.file("m.lst").c_str()), 1);
    EXPECT_EQ(qm_test::read_file(dir.file("m.lst")), kHeader + line("0123456789ab", 7, "client"));
    EXPECT_EQ(
        log.text(), "Error in pelu_file_manifest::save_file(), file 'client' had short hash len of 12.\n\n");
}

// Lines that load() could not read back would make the whole manifest
// unloadable: such entries are reported and left out, the rest is saved.
TEST(FileManifest, EntriesThatCouldNotBeReadBackAreLeftOut)
{
    struct Case {
        const char* what;
        std::string name;
        const char* hash;
        bool short_hash;
    } cases[] = {
        {"no hash", "a", NULL, true},
        {"hash not hex", "a", "zzzzzzzzzzzzzzzzzzzzzzz", false},
        {"blank in hash", "a", "0123456789 abcdefghijkl", false},
        {"line end in name", "a\nb", kHash, false},
        {"carriage return in name", "a\rb", kHash, false},
        {"blank name", " \t ", kHash, false},
        {"empty name", "", kHash, false},
        {"name beyond the line buffer", std::string(1010, ' ') + "x", kHash, false},
        // 20 + 1 + 10 + 1 + 992: one character more than load() reads of a line.
        {"line of 1024 characters", std::string(992, 'n'), kHash, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        LogCapture log;
        pelu_file_manifest m;
        pelu_manifest_entry keep = record("kept", kHash, 1);
        pelu_manifest_entry odd = record(c.name.c_str(), c.hash, 2);
        m.update_entry(&keep);
        m.update_entry(&odd);
        EXPECT_EQ(m.save_file(dir.file("m.lst").c_str()), 1);
        EXPECT_EQ(qm_test::read_file(dir.file("m.lst")), kHeader + line(kHash, 1, "kept"));
        std::string expected;
        if (c.short_hash)
            expected += "Error in pelu_file_manifest::save_file(), file '" + c.name
                + "' had short hash len of 0.\n\n";
        expected += "Error in pelu_file_manifest::save_file(), file '" + c.name
            + "' left out: its line could not be read back.\n";
        EXPECT_EQ(log.text(), expected);
        pelu_file_manifest back;
        EXPECT_EQ(back.load(dir.file("m.lst").c_str()), 1);
    }
}

TEST(FileManifest, SavedEntriesLoadBack)
{
    TempDir dir;
    pelu_file_manifest m;
    std::string long_hash = "abcdef0123" + std::string(900, 'Q');
    struct Row {
        std::string name;
        std::string hash;
        int size;
        std::string loaded_name;
    } rows[] = {
        {"plain", kHash, 5, "plain"},
        {"with blanks  \t", kHash, 6, "with blanks  \t"},
        {"  leading", kHash, 7, "leading"}, // leading blanks of a name are lost
        {"dir/sub/file", kHash, -1, "dir/sub/file"},
        {"#hash-named", kHash, 0, "#hash-named"},
        {"n", long_hash, 1, "n"},
        // A line of 1023 characters.
        {std::string(991, 'n'), kHash, 2, std::string(991, 'n')},
    };
    for (const Row& r : rows) {
        pelu_manifest_entry e = record(r.name.c_str(), r.hash.c_str(), r.size);
        m.update_entry(&e);
    }
    ASSERT_EQ(m.save_file(dir.file("m.lst").c_str()), 1);
    pelu_file_manifest back;
    const int rows_count = (int)(sizeof rows / sizeof rows[0]);
    ASSERT_EQ(back.load(dir.file("m.lst").c_str()), rows_count);
    const pelu_manifest_entry* e = back.entries;
    for (int i = rows_count - 1; i >= 0; i--, e = e->next) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->name, rows[i].loaded_name);
        EXPECT_EQ(e->hash, rows[i].hash);
        EXPECT_EQ(e->size, rows[i].size);
        EXPECT_EQ(found(back, rows[i].loaded_name.c_str()), e);
    }
}

// A line longer than load() reads would be cut to another file's name (a
// name P and P + "X" would both load as P): it is left out with a log line.
// A line of 1023 characters loads whole.
TEST(FileManifest, OverlongLineIsLeftOutNotCut)
{
    TempDir dir;
    LogCapture log;
    std::string fits(1023 - 20 - 12, 'n');
    qm_test::write_file(dir.file("m.lst"),
        std::string(kHeader) + line(kHash, 3, fits.c_str()) + line(kHash, 4, (fits + "X").c_str())
            + line(kHash, 5, std::string(1500, 'n').c_str()) + line(kHash, 6, "x"));
    pelu_file_manifest m;
    EXPECT_EQ(m.load(dir.file("m.lst").c_str()), 2);
    ASSERT_NE(m.entries, nullptr);
    EXPECT_EQ(m.entries->name, fits);
    EXPECT_EQ(m.entries->size, 3);
    ASSERT_NE(m.entries->next, nullptr);
    EXPECT_STREQ(m.entries->next->name, "x");
    std::string left_out = "Warning in pelu_file_manifest::load() - a line longer than 1023 characters in '"
        + dir.file("m.lst") + "' left out.\n";
    size_t first = log.text().find(left_out);
    EXPECT_NE(first, std::string::npos) << log.text();
    EXPECT_NE(log.text().find(left_out, first + 1), std::string::npos) << log.text();
}

// Loaded entries are appended, unlike those from update_entry, which go to the head. Comments and
// blank lines between records neither end the load nor count towards its result.
TEST(FileManifest, LoadKeepsFileOrderAndIndexesEveryEntry)
{
    TempDir dir;
    std::string text = std::string(kHeader) + "# another comment\n\n" + line(kHash, 1, "b")
        + line(kHash, 2, "a") + "   \n" + line(kHash, 3, "c");
    qm_test::write_file(dir.file("m.lst"), text);
    pelu_file_manifest m;
    EXPECT_EQ(m.load(dir.file("m.lst").c_str()), 3);
    EXPECT_EQ(names_of(m), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(m.index.count, 3);
    EXPECT_EQ(found(m, "a")->size, 2);
    EXPECT_EQ(found(m, "c")->size, 3);
    EXPECT_EQ(found(m, "d"), nullptr);
    EXPECT_EQ(found(m, "A"), nullptr); // names are exact
}

// The carriage return has to go before the line reaches the parser, which would keep it as part of
// the name.
TEST(FileManifest, LoadReadsCrLfLines)
{
    TempDir dir;
    qm_test::write_file(dir.file("m.lst"), "# header\r\n\r\n0123456789 10 one\r\n0123456789 20 two\r\n");
    pelu_file_manifest m;
    EXPECT_EQ(m.load(dir.file("m.lst").c_str()), 2);
    EXPECT_EQ(names_of(m), (std::vector<std::string>{"one", "two"}));
}

// A result of -1 does not mean an empty manifest: the entries read before the bad line stay listed
// and indexed, and the lines after it are not read.
TEST(FileManifest, SyntaxErrorStopsLoadKeepingTheEntriesBefore)
{
    TempDir dir;
    qm_test::write_file(dir.file("m.lst"),
        line(kHash, 1, "a") + line(kHash, 2, "b") + "nonsense here\n" + line(kHash, 3, "c"));
    LogCapture log;
    pelu_file_manifest m;
    EXPECT_EQ(m.load(dir.file("m.lst").c_str()), -1);
    EXPECT_EQ(names_of(m), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.index.count, 2);
    EXPECT_NE(found(m, "b"), nullptr);
    EXPECT_EQ(found(m, "c"), nullptr);
    EXPECT_EQ(
        log.text(), "Syntax error in file manifest - bad or missing hash field for line:\nnonsense here\n");
}

TEST(FileManifest, LoadReplacesTheContents)
{
    TempDir dir;
    qm_test::write_file(dir.file("one.lst"), line(kHash, 1, "a") + line(kHash, 2, "b"));
    qm_test::write_file(dir.file("two.lst"), line(kHash, 3, "c"));
    pelu_file_manifest m;
    EXPECT_EQ(m.load(dir.file("one.lst").c_str()), 2);
    EXPECT_EQ(m.load(dir.file("two.lst").c_str()), 1);
    EXPECT_EQ(names_of(m), (std::vector<std::string>{"c"}));
    EXPECT_EQ(m.index.count, 1);
    EXPECT_EQ(found(m, "a"), nullptr);

    // From here on the loads fail. The old contents are dropped even so, and a missing file or a
    // null path is not logged, so the caller learns of it only through the -1.
    LogCapture log;
    EXPECT_EQ(m.load(dir.file("missing.lst").c_str()), -1);
    EXPECT_EQ(m.entries, nullptr);
    EXPECT_EQ(m.index.count, 0);
    EXPECT_EQ(m.load(NULL), -1);
    EXPECT_EQ(log.text(), "");
}

// Load does not merge equal names, and the index counts both. Which of the two a search returns is
// left open.
TEST(FileManifest, DuplicateNamesAreBothKept)
{
    TempDir dir;
    qm_test::write_file(dir.file("m.lst"), line(kHash, 1, "same") + line(kHash, 2, "same"));
    pelu_file_manifest m;
    EXPECT_EQ(m.load(dir.file("m.lst").c_str()), 2);
    EXPECT_EQ(m.index.count, 2);
    pelu_manifest_entry* e = found(m, "same");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e == m.entries || e == m.entries->next);
}

// find() answers from the index: an entry taken out of the index is not
// found even though it is still listed.
TEST(FileManifest, FindGoesThroughTheIndex)
{
    pelu_file_manifest m;
    pelu_manifest_entry e = record("x", kHash, 1);
    m.update_entry(&e);
    ASSERT_NE(found(m, "x"), nullptr);
    ASSERT_EQ(m.index.remove(m.entries), 1);
    EXPECT_EQ(found(m, "x"), nullptr);
    EXPECT_EQ(m.find(NULL), nullptr);
    // Puts the entry back so that list and index agree again before the manifest is destroyed.
    m.index.add(m.entries);
}

TEST(FileManifest, UpdateEntry)
{
    TempDir dir;
    qm_test::write_file(dir.file("m.lst"), line(kHash, 1, "a") + line(kHash, 2, "b"));
    pelu_file_manifest m;
    ASSERT_EQ(m.load(dir.file("m.lst").c_str()), 2);

    pelu_manifest_entry known = record("b", "fedcba9876543210fedc", 20);
    m.update_entry(&known);
    pelu_manifest_entry fresh = record("new one", "aaaaaaaaaaaaaaaaaaaa", 30);
    m.update_entry(&fresh);
    // A known name is changed where it stands, so "b" stays last, while the unknown one goes to
    // the head.
    EXPECT_EQ(names_of(m), (std::vector<std::string>{"new one", "a", "b"}));
    EXPECT_NE(found(m, "new one")->name, fresh.name); // copied, not taken over
    EXPECT_NE(found(m, "b")->hash, known.hash);

    ASSERT_EQ(m.save_file(dir.file("m.lst").c_str()), 1);
    EXPECT_EQ(qm_test::read_file(dir.file("m.lst")),
        kHeader + line("aaaaaaaaaaaaaaaaaaaa", 30, "new one") + line(kHash, 1, "a")
            + line("fedcba9876543210fedc", 20, "b"));

    // The manifest's own entry handed back keeps its hash (set_hash of the
    // text it already holds).
    m.update_entry(found(m, "b"));
    EXPECT_STREQ(found(m, "b")->hash, "fedcba9876543210fedc");

    // A NULL hash is recorded as NULL, and the save still works.
    LogCapture log;
    pelu_manifest_entry unhashed = record("a", NULL, 1);
    m.update_entry(&unhashed);
    EXPECT_EQ(found(m, "a")->hash, nullptr);
    EXPECT_EQ(m.save_file(dir.file("m.lst").c_str()), 1);
    // "a" is still in the list but has no hash, so the save leaves its line out and writes the
    // other two.
    EXPECT_EQ(qm_test::read_file(dir.file("m.lst")),
        kHeader + line("aaaaaaaaaaaaaaaaaaaa", 30, "new one") + line("fedcba9876543210fedc", 20, "b"));
}

struct PruneCase {
    const char* name;
    int recorded_size;
    // Whether prune() should leave the entry in the manifest.
    bool kept;
};

void make_files(const std::string& base)
{
    qm_test::write_file(base + "/right", "12345");
    qm_test::write_file(base + "/wrong", "12345");
    mkdir((base + "/folder").c_str(), 0700);
    mkdir((base + "/sub").c_str(), 0700);
    qm_test::write_file(base + "/sub/inner", "12");
    // The target is relative to the link's own folder, so it resolves wherever the temporary
    // folder is.
    symlink("right", (base + "/link").c_str());
    symlink("nowhere", (base + "/dangling").c_str());
}

// An entry stays when its path leads to a regular file of exactly the recorded size. "wrong" holds
// 5 bytes but is recorded with 4. A folder goes whatever its recorded size, which is why it has
// two rows. "link" is judged by its target's 5 bytes, and "dangling" has no target to judge.
const PruneCase prune_cases[] = {
    {"right", 5, true},
    {"wrong", 4, false},
    {"missing", 0, false},
    {"folder", 4096, false},
    {"folder", 0, false},
    {"sub/inner", 2, true},
    {"link", 5, true},
    {"dangling", 0, false},
};

// Checks the count returned by prune() against the list, the index and single searches. The kept
// names must also still be in table order: "right", "sub/inner", "link".
void check_prune(pelu_file_manifest& m, int kept)
{
    std::vector<std::string> expected;
    for (const PruneCase& c : prune_cases)
        if (c.kept)
            expected.push_back(c.name);
    EXPECT_EQ(kept, (int)expected.size());
    EXPECT_EQ(names_of(m), expected);
    EXPECT_EQ(m.index.count, (int)expected.size());
    for (const PruneCase& c : prune_cases)
        EXPECT_EQ(found(m, c.name) != nullptr, c.kept) << c.name;
}

pelu_manifest_entry* add_cases(pelu_file_manifest& m)
{
    // Appended in order so that the list order is the table's order.
    for (int i = (int)(sizeof prune_cases / sizeof prune_cases[0]) - 1; i >= 0; i--) {
        pelu_manifest_entry e = record(prune_cases[i].name, kHash, prune_cases[i].recorded_size);
        // Two entries may share a name; update_entry would merge them.
        pelu_manifest_entry* copy = new pelu_manifest_entry;
        copy->clear();
        // The manifest will own this node, so it gets its own copies of the strings instead of the
        // borrowed ones.
        copy->name = safe_strdup(e.name);
        copy->hash = safe_strdup(e.hash);
        copy->size = e.size;
        // Each node goes in at the head, so walking the table backwards leaves its first row first
        // in the list.
        copy->next = m.entries;
        m.entries = copy;
        // Linking by hand bypasses update_entry, so the index has to be told as well; without
        // this, searches and the count would miss the node.
        m.index.add(copy);
    }
    return m.entries;
}

TEST(FileManifest, PruneKeepsRegularFilesOfTheRecordedSize)
{
    TempDir dir;
    make_files(dir.path());
    std::string before = qm_test::run_output("ls -lR " + dir.path());
    pelu_file_manifest m;
    add_cases(m);
    // The manifest is passed by reference and the prune runs before the function body, so the
    // checks see the pruned list.
    check_prune(m, m.prune(dir.path().c_str()));
    EXPECT_EQ(qm_test::run_output("ls -lR " + dir.path()), before); // nothing on disk changed
}

TEST(FileManifest, PruneWithoutABaseUsesTheWorkingDirectory)
{
    // Both an empty and a null base must mean paths relative to the working directory. The cast
    // gives both list elements the same type, which the loop needs.
    for (const char* base : {"", (const char*)NULL}) {
        TempDir dir;
        make_files(dir.path());
        char saved[4096];
        ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        pelu_file_manifest m;
        add_cases(m);
        int kept = m.prune(base);
        // Goes back before any check, so that the process is no longer inside the temporary folder
        // when it is removed.
        ASSERT_EQ(chdir(saved), 0);
        check_prune(m, kept);
    }
}

// Base and name come to more than 6000 characters together. The entry is dropped like one whose
// file is missing, which leaves a null list head.
TEST(FileManifest, PruneDropsAnEntryWhosePathDoesNotFit)
{
    TempDir dir;
    std::string base = dir.path() + "/" + std::string(3000, 'd');
    pelu_file_manifest m;
    std::string name = std::string(3000, 'n');
    pelu_manifest_entry e = record(name.c_str(), kHash, 0);
    m.update_entry(&e);
    EXPECT_EQ(m.prune(base.c_str()), 0);
    EXPECT_EQ(m.entries, nullptr);
}

// ---- failed saves leave the previous manifest alone ------------------

struct Saved {
    // Must stay the first member: the path below is initialised from it.
    TempDir dir;
    std::string path = dir.file("update_manifest.lst");
    std::string old_text;
    Saved()
    {
        old_text = std::string(kHeader) + line(kHash, 1, "old");
        qm_test::write_file(path, old_text);
    }
    // Checks the bytes and then loads the file, so the old manifest must be both unchanged and
    // usable.
    void expect_old_manifest()
    {
        EXPECT_EQ(qm_test::read_file(path), old_text);
        pelu_file_manifest back;
        EXPECT_EQ(back.load(path.c_str()), 1);
    }
};

// Gives entry i the name "file-i" and the size i; the last one added ends up first in the list.
void fill(pelu_file_manifest& m, int n)
{
    for (int i = 0; i < n; i++) {
        std::string name = "file-" + std::to_string(i);
        pelu_manifest_entry e = record(name.c_str(), kHash, i);
        m.update_entry(&e);
    }
}

// A folder stands where the save writes its text first (left by an older
// run, perhaps with a file in it): the save goes through another name beside
// it, so that no such leftover can stop every later save.
TEST(FileManifestSave, DirectoryWhereTheTemporaryFileGoes)
{
    for (bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "folder with a file" : "empty folder");
        Saved s;
        std::string folder = s.path + ".tmp";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        if (with_file) {
            ASSERT_TRUE(qm_test::write_file(folder + "/x", "x"));
        }
        LogCapture log;
        pelu_file_manifest m;
        fill(m, 3);
        EXPECT_EQ(m.save_file(s.path.c_str()), 1) << log.text();
        pelu_file_manifest back;
        EXPECT_EQ(back.load(s.path.c_str()), 3);
        // The detour is logged even though the save succeeds, so a log message here does not mean
        // failure.
        EXPECT_NE(log.text().find("saving through another name"), std::string::npos) << log.text();
        EXPECT_TRUE(qm_test::is_dir(folder));
        EXPECT_EQ(qm_test::file_exists(folder + "/x"), with_file);
        // Nothing else is left behind: the manifest and the folder only.
        EXPECT_EQ(qm_test::run_output("ls -A " + qm_test::shell_quote(s.dir.path())),
            "update_manifest.lst\nupdate_manifest.lst.tmp\n");
    }
}

// The save does not create the folder; it returns 0 and names the manifest path in its message,
// not the temporary one.
TEST(FileManifestSave, FolderThatDoesNotExist)
{
    TempDir dir;
    std::string path = dir.file("missing/update_manifest.lst");
    LogCapture log;
    pelu_file_manifest m;
    EXPECT_EQ(m.save_file(path.c_str()), 0);
    EXPECT_EQ(log.text(), "Error in pelu_file_manifest::save_file() - unable to save file '" + path + "'.\n");
}

TEST(FileManifestSave, DirectoryWhereTheManifestGoes)
{
    TempDir dir;
    std::string path = dir.file("update_manifest.lst");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    LogCapture log;
    pelu_file_manifest m;
    fill(m, 2);
    EXPECT_EQ(m.save_file(path.c_str()), 0);
    // Searching backwards from position 0 tests only whether the log starts with this text; what
    // follows it is left open.
    EXPECT_EQ(log.text().rfind(
                  "Error in pelu_file_manifest::save_file() - unable to replace file '" + path + "'.", 0),
        0u);
    // The text had already been written when the replacement failed, so the temporary file has to
    // be removed on this path too.
    EXPECT_FALSE(qm_test::file_exists(path + ".tmp"));
}

TEST(FileManifestSave, StaleTemporaryFileIsReplacedAndALinkThereNotFollowed)
{
    Saved s;
    qm_test::write_file(s.path + ".tmp", "stale junk that is much longer than the new manifest will be\n");
    pelu_file_manifest m;
    fill(m, 1);
    EXPECT_EQ(m.save_file(s.path.c_str()), 1);
    EXPECT_EQ(qm_test::read_file(s.path), kHeader + line(kHash, 0, "file-0"));

    std::string target = s.dir.file("elsewhere");
    qm_test::write_file(target, "precious");
    // Creating the link succeeds only if the first save left nothing under that name. Writing
    // through the link would overwrite "precious" in the other file.
    ASSERT_EQ(symlink(target.c_str(), (s.path + ".tmp").c_str()), 0);
    EXPECT_EQ(m.save_file(s.path.c_str()), 1);
    EXPECT_EQ(qm_test::read_file(target), "precious");
    EXPECT_EQ(qm_test::read_file(s.path), kHeader + line(kHash, 0, "file-0"));
}

// A full disk: a small tmpfs in a mount namespace of a child process, filled
// up before the save. Needs the rights to make the namespace (CI runs as
// root); elsewhere the test is skipped.
TEST(FileManifestSave, FullDiskLeavesThePreviousManifest)
{
    TempDir dir;
    std::string mount_point = dir.file("small");
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    fflush(NULL);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0
            || mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        std::string path = mount_point + "/update_manifest.lst";
        std::string old_text = std::string(kHeader) + line(kHash, 1, "old");
        if (!qm_test::write_file(path, old_text))
            _exit(10);
        // Fill the file system to the last byte.
        FILE* filler = fopen((mount_point + "/filler").c_str(), "wb");
        if (!filler)
            _exit(11);
        setvbuf(filler, NULL, _IONBF, 0);
        char block[512] = {0};
        while (fwrite(block, 1, sizeof block, filler) == sizeof block) { }
        while (fwrite(block, 1, 1, filler) == 1) { }
        fclose(filler);
        vorn_log_disable();
        pelu_file_manifest m;
        fill(m, 400); // far more than one free page could take
        int saved = m.save_file(path.c_str());
        pelu_file_manifest back;
        int loaded = back.load(path.c_str());
        bool intact = qm_test::read_file(path) == old_text;
        bool temporary_left = qm_test::file_exists(path + ".tmp");
        umount(mount_point.c_str());
        _exit(saved == 0 && loaded == 1 && intact && !temporary_left ? 0 : 20 + saved);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        QM_SKIP_MISSING(
            "cannot mount a small tmpfs here (needs root and mount namespaces); full-disk save not tested");
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported success or harmed the previous manifest";
}

} // namespace
