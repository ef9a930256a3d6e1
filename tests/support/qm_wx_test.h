// Helpers for tests of the window and drawing layer (header only: only the
// tests that link the toolkit include it).
//
// ToolkitTest routes toolkit assertions into the debug log and fails the
// test when any was raised. Pixels are read back through the toolkit's own
// image conversion, independently of the drawing code under test.
#ifndef QM_WX_TEST_H
#define QM_WX_TEST_H

#include <gtest/gtest.h>

#include <string>

#include <wx/bitmap.h>
#include <wx/image.h>

#include "vorn_frame.h"

namespace qm_test {

struct Rgba {
    int r, g, b, a;
    bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
    bool operator!=(const Rgba& o) const { return !(*this == o); }
};

inline std::ostream& operator<<(std::ostream& out, const Rgba& p)
{
    return out << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

// All pixels of a bitmap, row by row; alpha 255 when it has none.
struct Pixels {
    int width = 0, height = 0;
    std::vector<Rgba> px;
    const Rgba& at(int x, int y) const { return px[(size_t)y * width + x]; }
};

inline Pixels read_pixels(const wxBitmap& bitmap)
{
    Pixels out;
    wxImage image = bitmap.ConvertToImage();
    out.width = image.GetWidth();
    out.height = image.GetHeight();
    const unsigned char* rgb = image.GetData();
    const unsigned char* alpha = image.HasAlpha() ? image.GetAlpha() : nullptr;
    for (int i = 0; i < out.width * out.height; i++)
        out.px.push_back({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], alpha ? alpha[i] : 255});
    return out;
}

// An image with an alpha channel, every pixel `fill`.
inline wxImage filled_image(int width, int height, Rgba fill)
{
    wxImage image(width, height);
    image.InitAlpha();
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            image.SetRGB(x, y, fill.r, fill.g, fill.b);
            image.SetAlpha(x, y, fill.a);
        }
    return image;
}

class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vorn_route_toolkit_asserts();
        asserts_before_ = vorn_toolkit_assert_count();
    }
    void TearDown() override
    {
        EXPECT_EQ(vorn_toolkit_assert_count(), asserts_before_) << "the toolkit raised an assertion";
    }

private:
    int asserts_before_ = 0;
};

} // namespace qm_test

#endif
