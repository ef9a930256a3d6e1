#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher_config.h"
#include "qm_test.h"
#include "vorn_config_dir.h"
#include "vorn_log.h"

namespace {

using qm_test::LogCapture;
using qm_test::TempDir;

// The exact bytes of a saved file with this flag, down to the empty last line. The version must be
// the one get_launcher_version() returns, since a file with another version is rewritten on load.
std::string fresh_file(int flag)
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
           "<launcher_config>\n"
           "  <launcher_version>1.098-gtk-rc4</launcher_version>\n"
           "  <beta_test_enable>"
        + std::to_string(flag)
        + "</beta_test_enable>\n"
          "</launcher_config>\n"
          "\n";
}

// The first line for documents put together by hand. A file without a header is refused, but the
// encoding name may differ: the case "other version" has "x" there and its flag is still read.
const char* const kHeader = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";

// A configuration directory of its own under a fresh HOME, and the
// settings state as at start-up.
class Settings : public testing::Test {
protected:
    void SetUp() override
    {
        // getenv returns null when HOME is not set, and a std::string cannot be built from null.
        // The text is copied because the setenv below may make the pointer invalid.
        const char* home = getenv("HOME");
        saved_home_ = home ? home : "";
        setenv("HOME", home_.path().c_str(), 1);
        {
            LogCapture quiet; // a repeated set-up is reported; not ours to check
            ASSERT_EQ(vorn_client_set_up_config_directory("q"), 1);
        }
        dir_ = vorn_client_get_config_directory();
        ASSERT_EQ(dir_, home_.path() + "/.q");
        beta_test_mode = 0;
        // A version left from an earlier test would hide that a load found none, which the tests
        // recognise by a null pointer.
        safe_free(&config_file_version);
    }
    void TearDown() override
    {
        setenv("HOME", saved_home_.c_str(), 1);
        beta_test_mode = 0;
        safe_free(&config_file_version);
    }
    std::string cfg() const { return dir_ + "/launcher.cfg"; }
    // Every name in the configuration directory.
    std::vector<std::string> names() const
    {
        // readdir promises no order, which does not matter here because the tests expect one name
        // or none. A folder that cannot be opened gives an empty list.
        std::vector<std::string> out;
        DIR* d = opendir(dir_.c_str());
        if (!d)
            return out;
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                out.push_back(n);
        }
        closedir(d);
        return out;
    }

    TempDir home_;
    std::string saved_home_;
    std::string dir_;
};

// Without a file the load logs the failure and then saves the current flag. The version stays null
// afterwards, because it tells what was read from a file, not what was written to one.
TEST_F(Settings, FirstStartWritesAFreshFile)
{
    LogCapture log(3);
    load_system_config_file();
    EXPECT_EQ(qm_test::read_file(cfg()), fresh_file(0));
    EXPECT_EQ(log.text(),
        "load_system_config_file() - using core config file name '" + cfg()
            + "'.\n"
              "Unable to load system config - cannot open config file '"
            + cfg()
            + "'.\n"
              "Saving system config to file '"
            + cfg() + "'.\n");
    EXPECT_EQ(get_beta_test_mode(), 0);
    EXPECT_EQ(get_config_file_version(), nullptr);
    EXPECT_STREQ(get_launcher_version(), "1.098-gtk-rc4");
    // Nothing but the file is left in the folder.
    EXPECT_EQ(names(), std::vector<std::string>{"launcher.cfg"});
    struct stat st;
    ASSERT_EQ(stat(cfg().c_str(), &st), 0);
    // 077 selects the bits of group and others, so the file must be closed to anyone but its
    // owner.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

// The failure to open is told from level 1 on, the two plain traces at level 3. Each round removes
// the file and resets the globals, which makes it a first start again.
TEST_F(Settings, TracesOnlyAboveLevelTwo)
{
    const std::string using_name
        = "load_system_config_file() - using core config file name '" + cfg() + "'.\n";
    const std::string cannot_open
        = "Unable to load system config - cannot open config file '" + cfg() + "'.\n";
    const std::string saving = "Saving system config to file '" + cfg() + "'.\n";
    const struct Case {
        int level;
        std::string load;   // a first start: the load, then its save
        std::string toggle; // the save of a changed flag
    } cases[] = {
        {0, "", ""},
        {1, cannot_open, ""},
        {2, cannot_open, ""},
        {3, using_name + cannot_open + saving, saving},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        unlink(cfg().c_str());
        beta_test_mode = 0;
        safe_free(&config_file_version);
        LogCapture log(c.level);
        load_system_config_file();
        EXPECT_EQ(log.text(), c.load);
        EXPECT_EQ(qm_test::read_file(cfg()), fresh_file(0));
        log.clear();
        // The flag is 0 at this point, so this is a change and leads to a save.
        set_beta_test_mode(1);
        EXPECT_EQ(log.text(), c.toggle);
        EXPECT_EQ(qm_test::read_file(cfg()), fresh_file(1));
    }
}

// What the launcher reads from a file, and whether it writes the file anew.
TEST_F(Settings, LoadCases)
{
    const std::string right = "<launcher_version>1.098-gtk-rc4</launcher_version>";
    struct Case {
        const char* what;
        std::string content;
        int start_flag;
        int flag;            // after the load
        const char* version; // after the load, NULL for none
        bool rewritten;      // the file then holds fresh_file(flag)
        std::string log_has; // a line the log must hold
    } cases[] = {
        {"right version", fresh_file(1), 0, 1, "1.098-gtk-rc4", false, ""},
        {"other version",
            "<?xml version=\"1.0\" encoding=\"x\"?>\n<launcher_config><launcher_version>1.097"
            "</launcher_version><beta_test_enable>1</beta_test_enable></launcher_config>",
            0, 1, "1.097", true, ""},
        {"upper-case names",
            std::string(kHeader)
                + "<LAUNCHER_CONFIG><Launcher_Version>1.098-gtk-rc4</Launcher_Version>"
                  "<BETA_TEST_ENABLE>1</BETA_TEST_ENABLE></LAUNCHER_CONFIG>",
            0, 1, "1.098-gtk-rc4", false, ""},
        {"flag 2 kept as given",
            std::string(kHeader) + "<launcher_config><beta_test_enable>2</beta_test_enable>"
                + "</launcher_config>",
            0, 2, nullptr, true, ""},
        {"flag yes leaves the flag",
            std::string(kHeader) + "<launcher_config>" + right
                + "<beta_test_enable>yes</beta_test_enable></launcher_config>",
            0, 0, "1.098-gtk-rc4", false, "got non-number'yes'."},
        {"no version element",
            std::string(kHeader)
                + "<launcher_config><beta_test_enable>1</beta_test_enable>"
                  "</launcher_config>",
            0, 1, nullptr, true, ""},
        {"unknown elements skipped",
            std::string(kHeader)
                + "<other><launcher_version>x</launcher_version></other>\n<launcher_config>"
                  "<junk><beta_test_enable>1</beta_test_enable></junk>"
                + right + "</launcher_config>",
            0, 0, "1.098-gtk-rc4", false, "load_system_config_file() got unknown tag 'other'"},
        {"last element wins",
            std::string(kHeader) + "<launcher_config><launcher_version>1.0</launcher_version>"
                + "<beta_test_enable>1</beta_test_enable>" + right + "<beta_test_enable>0</beta_test_enable>"
                + "</launcher_config>",
            0, 0, "1.098-gtk-rc4", false, ""},
        {"several root elements",
            std::string(kHeader) + "<launcher_config>" + right
                + "</launcher_config><launcher_config><beta_test_enable>1</beta_test_enable>"
                + "</launcher_config>",
            0, 1, "1.098-gtk-rc4", false, ""},
        {"attributes after the name",
            std::string(kHeader) + "<launcher_config a=\"1\">"
                + "<launcher_version v=\"2\">1.098-gtk-rc4</launcher_version>" + "</launcher_config>",
            0, 0, "1.098-gtk-rc4", false, ""},
        {"version with a tail",
            std::string(kHeader) + "<launcher_config>"
                + "<launcher_version>1.098-gtk-rc4 </launcher_version></launcher_config>",
            1, 1, "1.098-gtk-rc4 ", true, ""},
        {"empty file", "", 1, 1, nullptr, true, "bad XML header, bailing."},
        {"no header", "<launcher_config>" + right + "</launcher_config>", 0, 0, nullptr, true,
            "bad XML header, bailing."},
        {"header only", kHeader, 0, 0, nullptr, true, ""},
        {"binary junk", std::string("\x00\xff\x01<\n\n", 6), 0, 0, nullptr, true, "bad XML header, bailing."},
        // Forms the reader takes: the settings in them stand.
        {"comment inside the root",
            std::string(kHeader) + "<launcher_config><!-- kept --><beta_test_enable>1</beta_test_enable>"
                + right + "<!--\tover\nlines <x> -->" + "</launcher_config>\n",
            0, 1, "1.098-gtk-rc4", false, ""},
        {"comment and declaration at top level",
            std::string(kHeader) + "<!DOCTYPE launcher_config>\n<!-- kept -->\n<launcher_config>" + right
                + "<beta_test_enable>1</beta_test_enable></launcher_config>\n<!-- end -->\n",
            0, 1, "1.098-gtk-rc4", false, ""},
        {"empty element",
            std::string(kHeader) + "<launcher_config>" + right
                + "<beta_test_enable/><other /><beta_test_enable>1</beta_test_enable></launcher_config>\n",
            0, 1, "1.098-gtk-rc4", false, "got non-number''."},
        {"whole document on the declaration's line",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><launcher_config>" + right
                + "<beta_test_enable>1</beta_test_enable></launcher_config>\n",
            0, 1, "1.098-gtk-rc4", false, ""},
        {"version in the declared encoding",
            std::string(kHeader) + "<launcher_config><launcher_version>1.098\xe9</launcher_version>"
                + "<beta_test_enable>1</beta_test_enable></launcher_config>\n",
            0, 1, "1.098\xe9", true, ""},
        // A value refused (one line says so) takes its default; the rest
        // of the file stands.
        {"version holding a NUL",
            std::string(kHeader) + "<launcher_config><launcher_version>1.098" + std::string(1, '\0')
                + "-gtk-rc4</launcher_version><beta_test_enable>1</beta_test_enable></launcher_config>\n",
            0, 1, nullptr, true, "text of 'launcher_version' refused"},
        {"version holding a C1 byte and invalid UTF-8",
            std::string(kHeader) + "<launcher_config><launcher_version>1.098\x80\xc3</launcher_version>"
                + "<beta_test_enable>1</beta_test_enable></launcher_config>\n",
            0, 1, nullptr, true, "text of 'launcher_version' refused"},
        {"version split over lines",
            std::string(kHeader) + "<launcher_config><launcher_version>\n  1.098-gtk-rc4\n</launcher_version>"
                + "<beta_test_enable>1</beta_test_enable></launcher_config>\n",
            0, 1, nullptr, true, "text of 'launcher_version' refused"},
        {"flag split over lines",
            std::string(kHeader) + "<launcher_config><beta_test_enable>\n1\n</beta_test_enable>" + right
                + "</launcher_config>\n",
            0, 1, "1.098-gtk-rc4", false, ""},
        {"flag holding a line end",
            std::string(kHeader) + "<launcher_config><beta_test_enable>1\n2</beta_test_enable>" + right
                + "</launcher_config>\n",
            0, 0, "1.098-gtk-rc4", false, "text of 'beta_test_enable' refused"},
        {"version too long",
            std::string(kHeader) + "<launcher_config><launcher_version>" + std::string(1000, 'v')
                + "</launcher_version><beta_test_enable>1</beta_test_enable></launcher_config>\n",
            0, 1, nullptr, true, "text of 'launcher_version' refused"},
        // A file the reader gives up: the defaults, written anew.
        {"byte-order mark", "\xef\xbb\xbf" + fresh_file(1), 0, 0, nullptr, true, "bad XML header, bailing."},
        {"deep nesting after the settings",
            std::string(kHeader) + "<launcher_config>" + right + "<beta_test_enable>1</beta_test_enable>"
                + "</launcher_config>\n<x>" +
                [] {
                    std::string deep;
                    for (int i = 0; i < 100000; i++)
                        deep += "<a>";
                    return deep;
                }(),
            0, 0, nullptr, true, "file refused, using the defaults."},
        // A tag that cannot be kept costs only its own element.
        {"tag holding a control byte",
            std::string(kHeader) + "<launcher_config><beta_test_enable>1</beta_test_enable><bad\x01tag>"
                + "<beta_test_enable>0</beta_test_enable></bad\x01tag>" + right + "</launcher_config>\n",
            0, 1, "1.098-gtk-rc4", false, "element skipped."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        beta_test_mode = c.start_flag;
        safe_free(&config_file_version);
        ASSERT_TRUE(qm_test::write_file(cfg(), c.content));
        LogCapture log;
        load_system_config_file();
        EXPECT_EQ(get_beta_test_mode(), c.flag);
        if (c.version) {
            EXPECT_STREQ(get_config_file_version(), c.version);
        } else {
            EXPECT_EQ(get_config_file_version(), nullptr);
        }
        EXPECT_EQ(qm_test::read_file(cfg()), c.rewritten ? fresh_file(c.flag) : c.content);
        if (!c.log_has.empty()) {
            EXPECT_NE(log.text().find(c.log_has), std::string::npos) << log.text();
        }
        const std::string logged = log.text();
        EXPECT_LE(std::count(logged.begin(), logged.end(), '\n'), 3) << logged;
        EXPECT_EQ(names(), std::vector<std::string>{"launcher.cfg"});
    }
}

// What a load logs of a file it finds fault with: one line or two at level
// 1 and above, nothing at level 0.
TEST_F(Settings, LoadMessagesAndTheirLevel)
{
    const std::string right = "<launcher_version>1.098-gtk-rc4</launcher_version>";
    std::string deep;
    for (int i = 0; i < 100; i++)
        deep += "<a>";
    struct Case {
        const char* what;
        std::string content; // empty: a named pipe stands at the file's place
        std::string logged;  // at level 1
    } cases[] = {
        {"no header", "<launcher_config>" + right + "</launcher_config>",
            "Warning in vorn_xml_reader::check_xml_header_string(), missing opening '<?xml' tag.\n"
            "Warning in load_system_config_file() - bad XML header, bailing.\n"},
        {"unknown tags",
            std::string(kHeader) + "<a/><b/><c/><launcher_config>" + right + "</launcher_config>",
            "load_system_config_file() got unknown tag 'a'\nload_system_config_file() skipped 2 more unknown "
            "tags.\n"},
        {"cut short", std::string(kHeader) + "<launcher_config>" + right,
            "Warning in load_system_config_file() - file ends inside an element, rewriting it.\n"},
        {"nested too deep", std::string(kHeader) + "<launcher_config>" + right + deep,
            "Warning in vorn_xml_reader::skip_data(), elements nested too deep, giving up.\n"
            "Warning in load_system_config_file() - file refused, using the defaults.\n"},
        {"named pipe", "",
            "Unable to load system config - config file '" + cfg() + "' is not a regular file.\n"},
    };
    for (const Case& c : cases) {
        for (int level : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + " at level " + std::to_string(level));
            unlink(cfg().c_str());
            if (c.content.empty()) {
                ASSERT_EQ(mkfifo(cfg().c_str(), 0600), 0);
            } else {
                ASSERT_TRUE(qm_test::write_file(cfg(), c.content));
            }
            LogCapture log(level);
            load_system_config_file();
            EXPECT_EQ(log.text(), level == 0 ? "" : c.logged);
        }
    }
}

// What a conforming XML parser (Python's ElementTree over expat) makes of a
// settings file, under the launcher's own rules for what it finds there:
// the root and its children by name, ignoring case; the last child of a
// name wins; a value is the text of an element without children, refused
// when longer than 999 characters or holding a character that is no
// printable ISO-8859-1 one (a number may stand between blanks, TABs and
// line ends). Prints the flag after the load from 0, and whether the file
// is written anew, for each file named; "error" for one it cannot parse.
const char* const kConformingReader = R"(import re, sys
import xml.etree.ElementTree as ET

def value(e, number):
    if len(e):
        return None
    t = e.text or ''
    if len(t) > 999:
        return None
    if number:
        t = t.strip(' \t\r\n')
    if any(not (0x20 <= ord(c) <= 0x7e or 0xa0 <= ord(c) <= 0xff) for c in t):
        return None
    return t

def parse_int(t):
    m = re.match(r'(\+|-(?=[0-9])|)([0-9]*)', t)
    if not t or not (t[0].isdigit() and t[0].isascii() or t[0] == '+' or m.group(1) == '-'):
        return None
    v = int(m.group(1) + m.group(2)) if m.group(2) else 0
    return max(-2**31, min(2**31 - 1, v))

for path in sys.argv[1:]:
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        print('error')
        continue
    flag, version = 0, None
    if root.tag.lower() == 'launcher_config':
        for e in root:
            if e.tag.lower() == 'launcher_version':
                version = value(e, False)
            elif e.tag.lower() == 'beta_test_enable':
                t = value(e, True)
                n = parse_int(t) if t is not None else None
                if n is not None:
                    flag = n
    print(flag, 'rewritten' if version != '1.098-gtk-rc4' else 'kept')
)";

// The launcher reads every well-formed settings file as a conforming parser
// does: the same flag, and written anew exactly when the parser finds no
// version of its own.
TEST_F(Settings, ReadAsAConformingParserReadsIt)
{
    if (!qm_test::have_tool("python3"))
        QM_SKIP_MISSING("python3, for its XML parser");
    const std::string version = "<launcher_version>1.098-gtk-rc4</launcher_version>";
    const std::string beta = "<beta_test_enable>1</beta_test_enable>";
    auto file = [](const std::string& inside) {
        return std::string(kHeader) + "<launcher_config>\n  " + inside + "\n</launcher_config>\n";
    };
    const std::string long_value(1000, 'x');
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        // Controls.
        {"as written", fresh_file(1)},
        {"other version", file("<launcher_version>1.097</launcher_version>" + beta)},
        {"no version", file(beta)},
        {"upper-case names",
            file("<LAUNCHER_VERSION>1.098-gtk-rc4</LAUNCHER_VERSION><Beta_Test_Enable>1"
                 "</Beta_Test_Enable>")},
        {"flag 2", file(version + "<beta_test_enable>2</beta_test_enable>")},
        {"flag yes", file(version + "<beta_test_enable>yes</beta_test_enable>")},
        {"flag empty", file(version + "<beta_test_enable/>")},
        {"last one wins", file(beta + version + "<beta_test_enable>0</beta_test_enable>")},
        {"unknown elements", file("<other><beta_test_enable>0</beta_test_enable></other>" + version + beta)},
        {"version with a blank", file("<launcher_version>1.098-gtk-rc4 </launcher_version>" + beta)},
        {"flag with a line end inside", file(version + "<beta_test_enable>1\n2</beta_test_enable>")},
        {"flag of 1000 characters",
            file(version + "<beta_test_enable>1" + std::string(999, ' ') + "</beta_test_enable>")},
        {"version of 1000 characters",
            file("<launcher_version>" + long_value + "</launcher_version>" + beta)},
        {"character references",
            file("<launcher_version>1.098&#45;gtk-rc4</launcher_version>"
                 "<beta_test_enable>&#x31;</beta_test_enable>")},
        // Markup inside the value.
        {"comment before the flag", file(version + "<beta_test_enable><!-- on -->1</beta_test_enable>")},
        {"comment after the flag", file(version + "<beta_test_enable>1<!-- on --></beta_test_enable>")},
        {"comment splitting the flag", file(version + "<beta_test_enable>1<!--x-->2</beta_test_enable>")},
        {"instruction around the flag",
            file(version + "<beta_test_enable><?a b?>1<?c <d>?></beta_test_enable>")},
        {"comment in the version",
            file("<launcher_version>1.098<!-- - -->-gtk-rc4</launcher_version>" + beta)},
        {"flag in CDATA", file(version + "<beta_test_enable><![CDATA[1]]></beta_test_enable>")},
        {"flag after CDATA", file(version + "<beta_test_enable><![CDATA[ ]]>2</beta_test_enable>")},
        // Markup elsewhere.
        {"doctype with an internal subset",
            std::string(kHeader)
                + "<!DOCTYPE launcher_config [\n  <!-- a < b ] -->\n  <!-- it's > ] -->\n  <?pi < ] ?>\n"
                  "  <?pi it's > ] ?>\n"
                  "  <!ENTITY e \"a > ] <b\">\n  <!ELEMENT launcher_config ANY>\n]>\n"
                  "<launcher_config>"
                + version + beta + "</launcher_config>\n"},
        {"doctype with a system literal",
            std::string(kHeader) + "<!DOCTYPE launcher_config SYSTEM \"x<[y.dtd\">\n<launcher_config>"
                + version + beta + "</launcher_config>\n"},
        {"CDATA elsewhere", file("<note><![CDATA[ if a < b & c ]]></note>" + version + beta)},
        {"comment with a tag at top level",
            std::string(kHeader) + "<!-- <launcher_config> -->\n<launcher_config>" + version + beta
                + "</launcher_config>\n<?end <x>?>\n"},
        // Whitespace inside tags.
        {"line end between attributes",
            file(version + "<beta_test_enable a=\"1\"\nb=\"2\">1</beta_test_enable>")},
        {"TAB before '>'", file(version + "<beta_test_enable\t>1</beta_test_enable\t>")},
        {"CR LF in a closing tag", file(version + "<beta_test_enable>1</beta_test_enable\r\n>")},
        {"line end before '/>' after the flag", file(version + beta + "<other a='1'\n/>")},
        {"line end in the root's tags",
            std::string(kHeader) + "<launcher_config\n>" + version + beta + "</launcher_config\n>\n"},
        {"tag of 1000 characters after the flag",
            file(version + beta + "<other a=\"" + long_value + "\"/><other>x</other>")},
        {"flag's tag of 1000 characters",
            file(version + "<beta_test_enable a=\"" + long_value + "\">1</beta_test_enable>")},
        // Brackets in attribute values.
        {"'>' in an empty element's value", file(version + "<other a=\"x>y\"/>" + beta)},
        {"'>' in the flag's value", file(version + "<beta_test_enable a='>'>1</beta_test_enable>")},
        {"quotes of both kinds", file(version + "<beta_test_enable a=\"'\" b='\"'>1</beta_test_enable>")},
        // Blanks around the number.
        {"many blanks after the flag",
            file(version + "<beta_test_enable>1" + std::string(500, ' ') + "</beta_test_enable>")},
        {"line ends around the flag", file(version + "<beta_test_enable>\n\t 1 \r\n</beta_test_enable>")},
    };
    TempDir work;
    qm_test::write_file(work.file("conforming.py"), kConformingReader);
    std::string command = "python3 '" + work.file("conforming.py") + "'";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        std::string name = work.file("case" + std::to_string(i) + ".cfg");
        ASSERT_TRUE(qm_test::write_file(name, cases[i].content));
        command += " '" + name + "'";
    }
    std::string verdicts = qm_test::run_output(command);
    size_t at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t end = verdicts.find('\n', at);
        ASSERT_NE(end, std::string::npos) << verdicts;
        std::string expected = verdicts.substr(at, end - at);
        at = end + 1;
        ASSERT_NE(expected, "error") << "not well-formed";
        beta_test_mode = 0;
        safe_free(&config_file_version);
        ASSERT_TRUE(qm_test::write_file(cfg(), c.content));
        {
            LogCapture log;
            load_system_config_file();
        }
        bool rewritten = qm_test::read_file(cfg()) != c.content;
        EXPECT_EQ(std::to_string(get_beta_test_mode()) + (rewritten ? " rewritten" : " kept"), expected);
    }
}

// A file cut short anywhere, also in the header or exactly between two
// tags, is written anew. What it held of whole elements stands (the flag
// once its element is complete, also when only the root's end is missing);
// an element cut short is not trusted. Only the missing final line ends do
// not matter.
TEST_F(Settings, TornFilesAreRewritten)
{
    const std::string whole = fresh_file(1);
    const size_t closed = whole.find("</launcher_config>") + strlen("</launcher_config>");
    const size_t flag_read = whole.find("</beta_test_enable>") + strlen("</beta_test_enable>");
    for (size_t length = 0; length < whole.size(); length++) {
        SCOPED_TRACE("cut at " + std::to_string(length) + ": " + whole.substr(0, length));
        beta_test_mode = 0;
        safe_free(&config_file_version);
        ASSERT_TRUE(qm_test::write_file(cfg(), whole.substr(0, length)));
        LogCapture log;
        load_system_config_file();
        if (length < flag_read) {
            EXPECT_EQ(get_beta_test_mode(), 0);
            EXPECT_EQ(qm_test::read_file(cfg()), fresh_file(0));
        } else if (length < closed) {
            EXPECT_EQ(get_beta_test_mode(), 1);
            EXPECT_EQ(qm_test::read_file(cfg()), fresh_file(1));
        } else {
            EXPECT_EQ(get_beta_test_mode(), 1);
            EXPECT_EQ(qm_test::read_file(cfg()), whole.substr(0, length));
        }
    }
}

TEST_F(Settings, ChangingTheFlagSavesOnlyOnAChange)
{
    LogCapture log;
    // The flag is 0 already, so nothing is saved and no file appears.
    set_beta_test_mode(0);
    EXPECT_FALSE(qm_test::file_exists(cfg()));
    set_beta_test_mode(1);
    EXPECT_EQ(qm_test::read_file(cfg()), fresh_file(1));
    // With the file gone, a save caused by the repeated 1 would show as a new file.
    ASSERT_EQ(unlink(cfg().c_str()), 0);
    set_beta_test_mode(1);
    EXPECT_FALSE(qm_test::file_exists(cfg()));
    // The B key passes the negation of the flag.
    set_beta_test_mode(!get_beta_test_mode());
    EXPECT_EQ(qm_test::read_file(cfg()), fresh_file(0));
    // The flag is not reduced to 0 or 1: 7 and -1 are stored as given.
    set_beta_test_mode(7);
    EXPECT_EQ(qm_test::read_file(cfg()), fresh_file(7));
    set_beta_test_mode(-1);
    EXPECT_EQ(qm_test::read_file(cfg()), fresh_file(-1));
    EXPECT_EQ(log.text(), "");
}

// The flag set on the command line after the load wins, and is stored.
TEST_F(Settings, StoredFlagThenCommandLine)
{
    ASSERT_TRUE(qm_test::write_file(cfg(), fresh_file(1)));
    LogCapture log;
    load_system_config_file();
    EXPECT_EQ(get_beta_test_mode(), 1);
    set_beta_test_mode(0);
    EXPECT_EQ(qm_test::read_file(cfg()), fresh_file(0));
    // Set past the setter, so the file still holds 0 and the load has to bring that back.
    beta_test_mode = 5;
    load_system_config_file();
    EXPECT_EQ(get_beta_test_mode(), 0);
}

// The load and the two saves log one line each; the load does not go on to a save here, as it does
// when just the file is missing. The flag still changes in memory.
TEST_F(Settings, NoConfigDirectoryOnlyLogs)
{
    for (int level : {1, 0}) {
        SCOPED_TRACE(level);
        beta_test_mode = 0;
        // The pointer is kept and put back after the calls, since the next round and names() count
        // on the directory.
        char* saved = vorn_client_config_directory;
        vorn_client_config_directory = nullptr;
        LogCapture log(level);
        load_system_config_file();
        set_beta_test_mode(1);
        save_system_config_file();
        vorn_client_config_directory = saved;
        EXPECT_EQ(get_beta_test_mode(), 1);
        EXPECT_EQ(log.text(),
            level == 0 ? ""
                       : "Unable to load system config - no config file directory.\n"
                         "Unable to save system config - no config file directory.\n"
                         "Unable to save system config - no config file directory.\n");
        EXPECT_TRUE(names().empty());
    }
}

// With standard input closed the file may get descriptor 0: saved all the same.
TEST_F(Settings, SavedOnDescriptorZero)
{
    // Empties the stdio buffers, or the child would start with a copy of the output still waiting
    // in them.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A new descriptor is the lowest free one, so the next file opened gets 0. Code that took
        // 0 for a failed open would not save here.
        close(0);
        set_beta_test_mode(1);
        // _exit runs no destructors or exit handlers, so the child neither cleans up what the
        // parent still uses nor goes on with the remaining tests.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child changed the flag in its own memory, so the parent can see the result just through
    // the file.
    EXPECT_EQ(qm_test::read_file(cfg()), fresh_file(1));
}

// A save that cannot write the whole file leaves the old one untouched and
// no temporary file behind. The write fails for real: the process may not
// grow any file beyond a size too small for the document.
TEST_F(Settings, FailedWriteKeepsTheOldFile)
{
    const std::string old = "old contents, not to be lost\n";
    ASSERT_TRUE(qm_test::write_file(cfg(), old));
    const std::string message
        = "Error in save_system_config_file(), unable to write to system config file '" + cfg() + "'.\n";
    // One byte less than the document needs. The flag saved below is 1, which has as many digits
    // as 0, so the size is the same.
    const rlim_t limit = fresh_file(0).size() - 1;
    // The limit holds for the files the process writes in general, so a log line kept in a file
    // has to fit below it as well.
    if (message.size() >= limit)
        GTEST_SKIP() << "the temporary folder's path is too long for this test";
    LogCapture log;
    // Set directly, because the setter would save before the limit is in place.
    beta_test_mode = 1;
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Passing the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with an error instead.
    void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Just the soft limit is lowered; without privileges a lowered hard limit could not be raised
    // again.
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    save_system_config_file();
    // Limit and handler are restored before the checks, which read files and may print.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, saved_handler);
    EXPECT_EQ(qm_test::read_file(cfg()), old);
    EXPECT_EQ(names(), std::vector<std::string>{"launcher.cfg"});
    EXPECT_EQ(log.text(), message);
}

// A folder that is not empty stands at the file's place, and rename() cannot put a file over a
// folder. The save thus fails at its last step, and the list of names shows that the new file was
// removed again.
TEST_F(Settings, FailedRenameKeepsTheOldEntry)
{
    ASSERT_EQ(mkdir(cfg().c_str(), 0700), 0);
    ASSERT_TRUE(qm_test::write_file(cfg() + "/keep", "x"));
    for (int level : {1, 0}) {
        SCOPED_TRACE(level);
        LogCapture log(level);
        save_system_config_file();
        EXPECT_EQ(qm_test::read_file(cfg() + "/keep"), "x");
        EXPECT_EQ(names(), std::vector<std::string>{"launcher.cfg"});
        EXPECT_EQ(log.text(),
            level == 0 ? ""
                       : "Error in save_system_config_file(), unable to write to system config file '" + cfg()
                    + "'.\n");
    }
}

// A symbolic link at the file's place is replaced, never written through.
TEST_F(Settings, LinkAtTheFilesPlaceIsReplaced)
{
    TempDir elsewhere;
    std::string target = elsewhere.file("target");
    ASSERT_TRUE(qm_test::write_file(target, "someone else's file\n"));
    // The link leads to another folder, so a write through it would change the target and leave
    // launcher.cfg a link.
    ASSERT_EQ(symlink(target.c_str(), cfg().c_str()), 0);
    LogCapture log;
    set_beta_test_mode(1);
    EXPECT_EQ(qm_test::read_file(target), "someone else's file\n");
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report the regular file behind
    // it.
    ASSERT_EQ(lstat(cfg().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(qm_test::read_file(cfg()), fresh_file(1));
}

// Real parsers read the saved file: xmllint, and Python's ElementTree finds
// the same elements and texts.
TEST_F(Settings, SavedFileIsWellFormed)
{
    LogCapture log;
    set_beta_test_mode(1);
    // xmllint ends with 0 when the document is well-formed; --noout keeps it from printing the
    // document.
    EXPECT_EQ(qm_test::run("xmllint --noout '" + cfg() + "' 2>&1"), 0);
    // The script prints the root's name and its children as pairs of name and text, so their order
    // and number are checked as well.
    std::string shown = qm_test::run_output("python3 -c \"import sys, xml.etree.ElementTree as ET\n"
                                            "r = ET.parse(sys.argv[1]).getroot()\n"
                                            "print(r.tag, [(c.tag, c.text) for c in r])\" '"
        + cfg() + "'");
    EXPECT_EQ(shown, "launcher_config [('launcher_version', '1.098-gtk-rc4'), ('beta_test_enable', '1')]\n");
}

// However many faults a file holds, its load logs a bounded number of
// lines; the settings of its whole elements stand.
TEST_F(Settings, FileOfFaultsLogsABoundedNumberOfLines)
{
    std::string junk;
    for (int i = 0; i < 20000; i++)
        junk += "<a></b><c>x</c>";
    const std::string content = std::string(kHeader) + "<launcher_config>"
        + "<launcher_version>1.098-gtk-rc4</launcher_version><beta_test_enable>1</beta_test_enable>" + junk
        + "</launcher_config>\n" + junk;
    ASSERT_TRUE(qm_test::write_file(cfg(), content));
    LogCapture log;
    load_system_config_file();
    EXPECT_EQ(get_beta_test_mode(), 1);
    EXPECT_EQ(qm_test::read_file(cfg()), content);
    const std::string logged = log.text();
    EXPECT_LE(std::count(logged.begin(), logged.end(), '\n'), 30) << logged.substr(0, 3000);
    EXPECT_LT(logged.size(), 4000u) << logged.substr(0, 2000);
}

} // namespace
