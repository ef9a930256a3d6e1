// The built-in title picture, decoded in memory: no display is needed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>

#include <wx/image.h>

#include "launcher_mw.h"
#include "qm_test.h"
#include "qm_wx_test.h"

namespace {

class TitlePicture : public qm_test::ToolkitTest {
protected:
    // Image handlers are registered for the whole process, hence the check before adding one.
    // wxImage owns the handler afterwards.
    static void SetUpTestSuite()
    {
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler);
    }
};

TEST_F(TitlePicture, CompiledInByteForByte)
{
    // Ties the compiled-in array to the asset: changing one without the other fails here.
    std::string file = qm_test::read_file(qm_test::project_dir() + "/assets/title_picture.png");
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(launcher_title_picture_size, file.size());
    EXPECT_EQ(std::string((const char*)launcher_title_picture, launcher_title_picture_size), file);
    // An 8-bit RGBA PNG of 480 x 300: the header chunk says so.
    ASSERT_GT(file.size(), 26u);
    EXPECT_EQ(file.substr(1, 3), "PNG");
    EXPECT_EQ(file.substr(12, 4), "IHDR");
    // PNG stores sizes with the high byte first, and these are the low two bytes: 1 << 8 | 224 is
    // 480. The casts matter because 224 would be negative in a signed char.
    EXPECT_EQ((unsigned char)file[18] << 8 | (unsigned char)file[19], 480);
    EXPECT_EQ((unsigned char)file[22] << 8 | (unsigned char)file[23], 300);
    EXPECT_EQ(file[24], 8) << "bit depth";
    EXPECT_EQ(file[25], 6) << "colour type RGBA";
}

TEST_F(TitlePicture, ArtworkAboveATransparentBand)
{
    qm_test::LogCapture log(1);
    load_background_bitmap();
    ASSERT_NE(background_bitmap, nullptr);
    EXPECT_EQ(log.text(), "");
    qm_test::Pixels p = qm_test::read_pixels(*background_bitmap);
    ASSERT_EQ(p.width, 480);
    ASSERT_EQ(p.height, 300);
    std::set<int> colours;
    int opaque_rows = 0;
    // Rows 208 to 299 must be fully transparent, so opaque rows can come from the 208 rows above
    // alone, and at least 170 of them are required.
    for (int y = 0; y < 300; y++) {
        bool row_opaque = true;
        for (int x = 0; x < 480; x++) {
            const qm_test::Rgba& px = p.at(x, y);
            if (y >= 208) {
                ASSERT_EQ(px.a, 0) << "at " << x << ", " << y;
            }
            if (px.a != 255)
                row_opaque = false;
            colours.insert(px.r << 16 | px.g << 8 | px.b);
        }
        opaque_rows += row_opaque;
    }
    // Artwork, not a pattern: most of rows 0..207 opaque, many colours.
    EXPECT_GE(opaque_rows, 170);
    EXPECT_GT(colours.size(), 2000u);
}

TEST_F(TitlePicture, UndecodableBytesGiveNoBitmap)
{
    qm_test::LogCapture log(1);
    // 200 bytes keep the PNG signature and header but cut off the image data, so decoding starts
    // and then fails.
    std::string truncated((const char*)launcher_title_picture, 200);
    EXPECT_EQ(decode_background_bitmap((const unsigned char*)truncated.data(), truncated.size()), nullptr);
    EXPECT_EQ(log.text(), "Error in load_background_bitmap(), unable to decode the title picture.\n");
}

} // namespace

// The picture's generator, run where Pillow is missing (a package of that
// name that fails to import stands in for it), says how to install it and
// writes nothing.
TEST(TitlePictureGenerator, SaysHowToInstallPillowWhenItIsMissing)
{
    if (!qm_test::have_tool("python3"))
        QM_SKIP_MISSING("python3 is not installed (Debian package python3)");
    qm_test::TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("PIL").c_str(), 0755));
    ASSERT_TRUE(
        qm_test::write_file(dir.file("PIL/__init__.py"), "raise ImportError('No module named PIL')\n"));
    std::string out = dir.file("picture.png");
    std::string said = qm_test::run_output("PYTHONPATH='" + dir.path() + "' python3 '"
        + qm_test::project_dir() + "/assets/make_title_picture.py' '" + out + "' 2>&1; echo \"exit $?\"");
    EXPECT_NE(said.find("sudo apt-get install python3-pil"), std::string::npos) << said;
    EXPECT_NE(said.find("exit 1\n"), std::string::npos) << said;
    EXPECT_FALSE(qm_test::file_exists(out));
}
