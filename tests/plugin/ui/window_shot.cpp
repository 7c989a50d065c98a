// Takes a picture of one X window as a PNG file and, given a reference picture, compares the two:
//   plugin_window_shot WINDOW_ID OUT.png [REFERENCE.png MAX_MEAN_DIFFERENCE]
// The mean difference is that of all colour channels of all pixels, 0 to 1. Exits 1 where the
// pictures differ by more, or differ in size, or on any error.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// Copies the window's pixels into a cairo surface with memory of its own, so the result outlives
// both the X image and the display connection, which are released before returning. The Xlib
// handles are plain pointers: a throw after the connection opens has to close it first.
Surface shoot(Window window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) throw std::runtime_error("cannot open the X display");
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        XCloseDisplay(display);
        throw std::runtime_error("no such window");
    }
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        XCloseDisplay(display);
        throw std::runtime_error("cannot read the window's pixels");
    }
    Surface surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, attributes.width, attributes.height),
        cairo_surface_destroy);
    auto* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < attributes.height; ++y) {
        // cairo may pad its rows, so a row is found from the stride in bytes, not from the width.
        auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // Scales one channel to 0..255 whatever its width in the visual: the mask's lowest set
            // bit gives the shift, and the shifted mask is the channel's largest value. With a red
            // mask of 0xf800 the shift is 11 and the maximum 31, so a raw 16 becomes 16 * 255 / 31
            // = 131; an 8-bit channel comes through unchanged.
            const auto channel = [&](unsigned long mask) {
                const int shift = __builtin_ctzl(mask);
                return static_cast<uint32_t>((pixel & mask) >> shift) * 255 /
                       static_cast<uint32_t>(mask >> shift);
            };
            // RGB24 keeps a pixel in a native 32-bit word, red in bits 16 to 23, blue lowest and
            // the top byte unused.
            row[x] = channel(image->red_mask) << 16 | channel(image->green_mask) << 8 |
                     channel(image->blue_mask);
        }
    }
    // cairo has to be told of pixels written directly into its memory before it uses the surface
    // again.
    cairo_surface_mark_dirty(surface.get());
    XDestroyImage(image);
    XCloseDisplay(display);
    return surface;
}

double meanDifference(cairo_surface_t* a, cairo_surface_t* b) {
    const int width = cairo_image_surface_get_width(a);
    const int height = cairo_image_surface_get_height(a);
    if (width != cairo_image_surface_get_width(b) || height != cairo_image_surface_get_height(b)) {
        // The largest mean possible, so a change of size fails under a limit below 1.
        return 1;
    }
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        const auto* ra = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(a) +
                                                           y * cairo_image_surface_get_stride(a));
        const auto* rb = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(b) +
                                                           y * cairo_image_surface_get_stride(b));
        for (int x = 0; x < width; ++x) {
            for (int shift : {0, 8, 16}) {
                // The casts to int keep the difference signed; unsigned, 10 - 20 would wrap.
                sum += std::abs(static_cast<int>((ra[x] >> shift) & 255) -
                                static_cast<int>((rb[x] >> shift) & 255));
            }
        }
    }
    // Divides by the largest sum possible: in a picture of two pixels, one channel off by 51 gives
    // 51 / 1530 = 0.033.
    return sum / (3.0 * 255 * width * height);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr,
                     "usage: plugin_window_shot WINDOW_ID OUT.png [REFERENCE.png "
                     "MAX_MEAN_DIFFERENCE]\n");
        return 1;
    }
    try {
        char* end = nullptr;
        const auto window = static_cast<Window>(std::strtoul(argv[1], &end, 0));
        if (end == argv[1] || *end != '\0') throw std::invalid_argument("bad WINDOW_ID");
        const Surface shot = shoot(window);
        const std::string out = argv[2];
        // Written under a second name beside the target and then renamed, so a failed write leaves
        // no half picture at OUT.png.
        const std::string partial = out + ".partial";
        if (cairo_surface_write_to_png(shot.get(), partial.c_str()) != CAIRO_STATUS_SUCCESS) {
            std::filesystem::remove(partial);
            throw std::runtime_error("cannot write " + out);
        }
        std::filesystem::rename(partial, out);
        if (argc == 3) return 0;
        const Surface reference(cairo_image_surface_create_from_png(argv[3]),
                                cairo_surface_destroy);
        // cairo reports a missing or broken file through the surface's status, not by a null
        // pointer.
        if (cairo_surface_status(reference.get()) != CAIRO_STATUS_SUCCESS) {
            throw std::runtime_error(std::string("cannot read ") + argv[3]);
        }
        const double limit = std::strtod(argv[4], nullptr);
        const double difference = meanDifference(shot.get(), reference.get());
        std::printf("mean difference from %s: %.4f (at most %.4f)\n", argv[3], difference, limit);
        return difference <= limit ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "plugin_window_shot: %s\n", error.what());
        return 1;
    }
}
