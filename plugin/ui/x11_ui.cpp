// The plugin's window: an LV2 X11 UI drawn with cairo. Five rotary knobs, the bypass switch, the
// output meter with its clip light and the tone stack's response, computed from the coefficients
// the module's own Init writes. It reaches the plugin only through its ports.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "host/design_rate.h"
#include "host/knob_table/knob_table.h"
#include "host/render/module_coefficients.h"
#include "host/render/response.h"
#include "plugin/ports.h"

namespace kestrovaine::plugin {
namespace {

constexpr int width = 620;
constexpr int height = 340;
constexpr double knobRadius = 30;
constexpr double knobTop = 50;
// The knobs' shared centre line lies 50 + 30 + 10 = 90 pixels down. knobAt and draw both use it,
// so the area that takes clicks stays on the drawn knob.
constexpr double knobY = knobTop + knobRadius + 10;
// The knob's travel: from 7 o'clock to 5 o'clock, clockwise.
constexpr double startAngle = 0.75 * std::numbers::pi;
// This is 270 degrees. Cairo's angles grow clockwise here because y points down: startAngle, 135
// degrees, is at the lower left, and 135 + 270 = 405, that is 45 degrees, at the lower right.
constexpr double sweep = 1.5 * std::numbers::pi;
constexpr double dragPixels = 200;  // a full turn of a knob
constexpr double responseLeft = 50, responseRight = 600, responseTop = 170, responseBottom = 290;
constexpr double lowestFrequency = 20, highestFrequency = 20000;
constexpr double topDecibels = 15, bottomDecibels = -30;
constexpr double meterLeft = 50, meterRight = 560, meterY = 312, meterHeight = 12;
constexpr double clipX = 585;
constexpr auto clipHold = std::chrono::milliseconds(1500);
constexpr auto doubleClick = std::chrono::milliseconds(350);
constexpr double bypassX = 530, bypassY = 62, bypassW = 70, bypassH = 36;

using Clock = std::chrono::steady_clock;

// One open window: its X connection, the host's write callback and the values on show. Input
// events and port values only change this state and mark it dirty; idle then draws once for
// however many changes came in. The struct hides Xlib's type of the same name in this namespace,
// so the X id has to be written ::Window.
struct Window {
    Display* display = nullptr;
    ::Window window = 0;
    cairo_surface_t* surface = nullptr;
    // Found by URI in instantiate. setKnob, setEnabled and portEvent dereference it to translate
    // port numbers, so it must be set before any of them runs.
    const Variant* variant = nullptr;
    LV2UI_Write_Function write = nullptr;
    LV2UI_Controller controller = nullptr;

    // Kept in the order of host::knobTable; knob k's port is the first knob port plus k.
    std::array<float, knobPortCount> knobs{};
    bool enabled = true;
    // Linear amplitude as the port delivers it; draw turns it into decibels.
    float level = 0;
    // The default time point means that the light is off and nothing is waiting to expire; idle
    // tests for exactly that value.
    Clock::time_point clipUntil{};
    // The knob the keys act on. It indexes knobs and host::knobTable unchecked, so it must stay a
    // valid index and, unlike dragging, has no -1.
    int focus = 0;
    int dragging = -1;
    int dragStartY = 0;
    float dragStartValue = 0;
    int lastPressed = -1;
    Clock::time_point lastPress{};
    std::vector<double> frequencies = host::logFrequencies(lowestFrequency, highestFrequency, 200);
    // One decibel value for each entry of frequencies. draw reads both with the same index, so
    // they must have the same length.
    std::vector<double> response;
    // Kept apart from dirty because the meter asks for redraws too, and those should not run the
    // module's Init again for an unchanged curve.
    bool responseStale = true;
    bool dirty = true;

    // Centres are 100 pixels apart: 60, 160 and so on to 460 for the fifth knob, which ends well
    // left of the bypass switch at 530.
    double knobX(size_t k) const { return 60 + 100 * static_cast<double>(k); }

    // The way for changes made in this window: clamp, store, tell the host, ask for a redraw.
    // portEvent stores values itself instead of calling this, so a value from the host is not
    // written back to it.
    void setKnob(size_t k, float value) {
        const host::KnobInfo& info = host::knobTable[k];
        value = std::clamp(value, info.minimum, info.maximum);
        // The comparison comes after the clamp, so turning further against an end stop sends the
        // host nothing.
        if (value == knobs[k]) return;
        knobs[k] = value;
        const uint32_t port = portIndex(*variant, PortRole::knob) + static_cast<uint32_t>(k);
        // Format 0 is LV2's plain float protocol: the buffer is one float, and the size must say
        // so.
        write(controller, port, sizeof value, 0, &value);
        responseStale = true;
        dirty = true;
    }

    void setEnabled(bool on) {
        enabled = on;
        const float value = on ? 1.0f : 0.0f;
        write(controller, portIndex(*variant, PortRole::enabled), sizeof value, 0, &value);
        dirty = true;
    }

    // Takes clicks up to 36 pixels from a centre, the radius of the focus ring. With centres 100
    // pixels apart two such circles cannot overlap, so the first match is the only one; -1 means
    // none.
    int knobAt(int x, int y) const {
        for (size_t k = 0; k < knobPortCount; ++k) {
            if (std::hypot(x - knobX(k), y - knobY) <= knobRadius + 6) return static_cast<int>(k);
        }
        return -1;
    }

    // Runs the module's Init on the shown knob values and evaluates the resulting tone filter at
    // each frequency. Starting from the defaults gives any parameter without a knob port a defined
    // value.
    void updateResponse() {
        KnobParams params = host::defaultKnobs();
        for (size_t k = 0; k < knobPortCount; ++k) params.*host::knobTable[k].field = knobs[k];
        // The UI's own copy of the module, apart from every instance's.
        const auto c = tools::moduleCoefficientsAfterInit(params);
        const auto& tone = *c.group(SectionGroup::tone).front();
        response.clear();
        for (double f : frequencies) {
            response.push_back(
                host::toDecibels(host::magnitudeAt(tone.num, tone.den, f, host::designRate)));
        }
        responseStale = false;
    }

    void handle(const XEvent& event);
    void draw();
};

void Window::handle(const XEvent& event) {
    switch (event.type) {
        case Expose:
            // draw repaints the whole window, so the exposed rectangle does not matter.
            dirty = true;
            break;
        case ButtonPress: {
            const auto& b = event.xbutton;
            const int k = knobAt(b.x, b.y);
            // X reports the wheel as presses of buttons 4 and 5. One notch moves the knob under
            // the pointer by a hundredth of its range, whether or not it has the focus.
            if (b.button == Button4 || b.button == Button5) {
                if (k < 0) break;
                const host::KnobInfo& info = host::knobTable[static_cast<size_t>(k)];
                const float step = (info.maximum - info.minimum) / 100;
                setKnob(static_cast<size_t>(k),
                        knobs[static_cast<size_t>(k)] + (b.button == Button4 ? step : -step));
                break;
            }
            if (b.button != Button1) break;
            // The window is a child of the host's, so it asks for the keyboard itself; KeyPress
            // events arrive here once it has the focus.
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            if (b.x >= bypassX && b.x <= bypassX + bypassW && b.y >= bypassY &&
                b.y <= bypassY + bypassH) {
                setEnabled(!enabled);
                break;
            }
            if (k < 0) break;
            const auto now = Clock::now();
            focus = k;
            dirty = true;
            // A second press on the same knob in under 350 ms restores the default and starts no
            // drag.
            if (k == lastPressed && now - lastPress < doubleClick) {
                setKnob(static_cast<size_t>(k),
                        host::knobTable[static_cast<size_t>(k)].defaultValue);
                // Forgetting the knob makes a third quick press count as a first one again.
                lastPressed = -1;
                break;
            }
            lastPressed = k;
            lastPress = now;
            dragging = k;
            dragStartY = b.y;
            dragStartValue = knobs[static_cast<size_t>(k)];
            break;
        }
        case MotionNotify:
            // PointerMotionMask also reports movement with no button held, so dragging decides
            // whether the motion means anything.
            if (dragging >= 0) {
                const auto k = static_cast<size_t>(dragging);
                const host::KnobInfo& info = host::knobTable[k];
                const double pixels =
                    (event.xmotion.state & ShiftMask) != 0 ? 5 * dragPixels : dragPixels;
                // The value follows from the distance to the press, not from the last motion, so
                // rounding does not add up. Upwards is positive because y grows downwards. On a
                // range of 100, 20 pixels up add 20 * 100 / 200 = 10, or 2 with Shift.
                setKnob(
                    k, dragStartValue + static_cast<float>((dragStartY - event.xmotion.y) *
                                                           (info.maximum - info.minimum) / pixels));
            }
            break;
        case ButtonRelease:
            // Wheel notches send releases too, of buttons 4 and 5, and those must not end a drag.
            if (event.xbutton.button == Button1) dragging = -1;
            break;
        case KeyPress: {
            // Index 0 asks for the key's unshifted symbol, so modifiers do not change the match.
            // Xlib takes a non-const pointer, hence the cast.
            const KeySym key = XLookupKeysym(const_cast<XKeyEvent*>(&event.xkey), 0);
            const auto k = static_cast<size_t>(focus);
            const host::KnobInfo& info = host::knobTable[k];
            const float range = info.maximum - info.minimum;
            if (key == XK_Up || key == XK_Right) setKnob(k, knobs[k] + range / 100);
            if (key == XK_Down || key == XK_Left) setKnob(k, knobs[k] - range / 100);
            if (key == XK_Page_Up) setKnob(k, knobs[k] + range / 10);
            if (key == XK_Page_Down) setKnob(k, knobs[k] - range / 10);
            if (key == XK_Home) setKnob(k, info.minimum);
            if (key == XK_End) setKnob(k, info.maximum);
            if (key == XK_Tab) {
                // Tab wraps around: with five knobs, 4 is followed by 0.
                focus = (focus + 1) % static_cast<int>(knobPortCount);
                dirty = true;
            }
            break;
        }
        default:
            break;
    }
}

// y is the baseline. Centring goes by the inked box: at x = 100 with a width of 20 and a bearing
// of 2 the origin is 88, so the ink spans 90 to 110. The path is cleared at the end because
// cairo_show_text leaves a current point, from which the next arc would draw a joining line.
void text(cairo_t* cr, double x, double y, const std::string& s, double size, bool centred) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, s.c_str(), &extents);
    cairo_move_to(cr, centred ? x - extents.width / 2 - extents.x_bearing : x, y);
    cairo_show_text(cr, s.c_str());
    cairo_new_path(cr);
}

// A logarithmic axis: each decade takes a third of the 550 pixels, so 20 Hz lies at 50, 200 Hz at
// about 233 and 20 kHz at 600.
double responseX(double frequency) {
    return responseLeft + (responseRight - responseLeft) * std::log(frequency / lowestFrequency) /
                              std::log(highestFrequency / lowestFrequency);
}

// Higher levels have smaller y: 0 dB gives 170 + 120 * 15 / 45 = 210. The clamp holds the curve at
// the frame's edge instead of letting it run over the knobs or the meter.
double responseY(double decibels) {
    decibels = std::clamp(decibels, bottomDecibels, topDecibels);
    return responseTop + (responseBottom - responseTop) * (topDecibels - decibels) /
                             (topDecibels - bottomDecibels);
}

void Window::draw() {
    if (responseStale) updateResponse();
    cairo_t* cr = cairo_create(surface);
    // Everything is painted into an off-screen group and reaches the window in one paint at the
    // end, so no half-drawn frame shows. The pop below must match this push.
    cairo_push_group(cr);
    cairo_set_source_rgb(cr, 0.13, 0.12, 0.11);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_source_rgb(cr, 0.93, 0.72, 0.32);
    text(cr, 20, 30, "KESTROVAINE", 18, false);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    for (size_t k = 0; k < knobPortCount; ++k) {
        const host::KnobInfo& info = host::knobTable[k];
        const double x = knobX(k);
        // The knob's position from 0 to 1. At 0.5 the lit arc ends at 135 + 135 = 270 degrees,
        // straight up.
        const double share = (knobs[k] - info.minimum) / (info.maximum - info.minimum);
        cairo_set_line_width(cr, 5);
        cairo_set_source_rgb(cr, 0.3, 0.28, 0.26);
        cairo_arc(cr, x, knobY, knobRadius, startAngle, startAngle + sweep);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.93, 0.72, 0.32);
        cairo_arc(cr, x, knobY, knobRadius, startAngle, startAngle + sweep * share);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.22, 0.21, 0.2);
        cairo_arc(cr, x, knobY, knobRadius - 7, 0, 2 * std::numbers::pi);
        cairo_fill(cr);
        const double angle = startAngle + sweep * share;
        cairo_set_line_width(cr, 3);
        cairo_set_source_rgb(cr, 0.95, 0.95, 0.92);
        cairo_move_to(cr, x + 8 * std::cos(angle), knobY + 8 * std::sin(angle));
        cairo_line_to(cr, x + (knobRadius - 9) * std::cos(angle),
                      knobY + (knobRadius - 9) * std::sin(angle));
        cairo_stroke(cr);
        if (static_cast<int>(k) == focus) {
            cairo_set_line_width(cr, 1);
            cairo_set_source_rgb(cr, 0.6, 0.55, 0.5);
            cairo_arc(cr, x, knobY, knobRadius + 6, 0, 2 * std::numbers::pi);
            cairo_stroke(cr);
        }
        cairo_set_source_rgb(cr, 0.85, 0.83, 0.8);
        text(cr, x, knobTop - 4, std::string(info.label), 12, true);
        char value[16];
        // Only the display is rounded: a knob at 49.6 reads 50 and keeps its value.
        std::snprintf(value, sizeof value, "%.0f", static_cast<double>(knobs[k]));
        text(cr, x, knobY + knobRadius + 22, value, 13, true);
    }

    cairo_set_source_rgb(cr, enabled ? 0.93 : 0.3, enabled ? 0.72 : 0.28, enabled ? 0.32 : 0.26);
    cairo_rectangle(cr, bypassX, bypassY, bypassW, bypassH);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, enabled ? 0.1 : 0.85, enabled ? 0.1 : 0.83, enabled ? 0.1 : 0.8);
    text(cr, bypassX + bypassW / 2, bypassY + bypassH / 2 + 5, enabled ? "ON" : "BYPASS", 13, true);

    cairo_set_line_width(cr, 1);
    cairo_set_source_rgb(cr, 0.3, 0.28, 0.26);
    for (double f : {100.0, 1000.0, 10000.0}) {
        cairo_move_to(cr, responseX(f), responseTop);
        cairo_line_to(cr, responseX(f), responseBottom);
    }
    for (double db : {10.0, 0.0, -10.0, -20.0}) {
        cairo_move_to(cr, responseLeft, responseY(db));
        cairo_line_to(cr, responseRight, responseY(db));
    }
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.6, 0.58, 0.55);
    text(cr, responseX(100), responseBottom + 13, "100 Hz", 10, true);
    text(cr, responseX(1000), responseBottom + 13, "1 kHz", 10, true);
    text(cr, responseX(10000), responseBottom + 13, "10 kHz", 10, true);
    for (double db : {10.0, 0.0, -10.0, -20.0}) {
        char label[16];
        std::snprintf(label, sizeof label, "%+.0f dB", db);
        text(cr, 8, responseY(db) + 4, label, 10, false);
    }
    text(cr, responseLeft, responseTop - 6, "Tone stack", 11, false);
    cairo_set_line_width(cr, 2);
    cairo_set_source_rgb(cr, 0.45, 0.78, 0.85);
    for (size_t i = 0; i < frequencies.size(); ++i) {
        const double x = responseX(frequencies[i]);
        const double y = responseY(response[i]);
        if (i == 0) {
            cairo_move_to(cr, x, y);
        } else {
            cairo_line_to(cr, x, y);
        }
    }
    cairo_stroke(cr);

    // The meter spans -60 dB to full scale.
    const double decibels = level > 0 ? 20 * std::log10(static_cast<double>(level)) : -60;
    const double share = std::clamp((decibels + 60) / 60, 0.0, 1.0);
    cairo_set_source_rgb(cr, 0.22, 0.21, 0.2);
    cairo_rectangle(cr, meterLeft, meterY, meterRight - meterLeft, meterHeight);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.4, 0.75, 0.35);
    cairo_rectangle(cr, meterLeft, meterY, (meterRight - meterLeft) * share, meterHeight);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.6, 0.58, 0.55);
    text(cr, 8, meterY + 10, "Out", 10, false);
    // Time alone puts the light out, and only a redraw shows it; idle asks for that redraw when
    // the hold expires.
    const bool clipping = Clock::now() < clipUntil;
    cairo_set_source_rgb(cr, clipping ? 0.95 : 0.3, clipping ? 0.2 : 0.15, clipping ? 0.15 : 0.13);
    cairo_arc(cr, clipX, meterY + meterHeight / 2, 8, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.6, 0.58, 0.55);
    text(cr, clipX + 12, meterY + 10, "clip", 10, false);

    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Cairo may still hold drawing back, so its surface is flushed first and then Xlib's request
    // buffer.
    cairo_surface_flush(surface);
    XFlush(display);
    dirty = false;
}

// The list ends with a null pointer and may itself be null. A feature that is absent and one whose
// data is null both give null.
const void* findFeature(const LV2_Feature* const* features, const char* uri) {
    for (; features != nullptr && *features != nullptr; ++features) {
        if (std::strcmp((*features)->URI, uri) == 0) return (*features)->data;
    }
    return nullptr;
}

// Builds the window inside the host's parent window. Null reports failure to the host; until the
// release at the end the unique_ptr frees the state on such a return, afterwards it belongs to the
// host until cleanup.
LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char* pluginUri, const char*,
                         LV2UI_Write_Function write, LV2UI_Controller controller,
                         LV2UI_Widget* widget, const LV2_Feature* const* features) {
    const Variant* variant = nullptr;
    for (const Variant& v : variants) {
        if (v.uri == pluginUri) variant = &v;
    }
    // The feature's data pointer is itself the X window id, not the address of one.
    const auto parent = reinterpret_cast<::Window>(findFeature(features, LV2_UI__parent));
    if (variant == nullptr || parent == 0) {
        std::fprintf(stderr, "kestrovaine: the window needs a known plugin and a parent window\n");
        return nullptr;
    }
    auto ui = std::make_unique<Window>();
    ui->variant = variant;
    ui->write = write;
    ui->controller = controller;
    // Shown until portEvent brings the ports' values; stored directly so that opening the window
    // writes nothing to the host.
    for (size_t k = 0; k < knobPortCount; ++k) ui->knobs[k] = host::knobTable[k].defaultValue;
    ui->display = XOpenDisplay(nullptr);
    if (ui->display == nullptr) {
        std::fprintf(stderr, "kestrovaine: cannot open the X display\n");
        return nullptr;
    }
    ui->window = XCreateSimpleWindow(ui->display, parent, 0, 0, width, height, 0, 0, 0);
    XStoreName(ui->display, ui->window, "Kestrovaine");
    XSelectInput(ui->display, ui->window,
                 ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     KeyPressMask | StructureNotifyMask);
    XMapRaised(ui->display, ui->window);
    ui->surface = cairo_xlib_surface_create(ui->display, ui->window,
                                            DefaultVisual(ui->display, DefaultScreen(ui->display)),
                                            width, height);
    // Resizing is an optional feature; without it the window just keeps the size it was created
    // with.
    if (const auto* resize =
            static_cast<const LV2UI_Resize*>(findFeature(features, LV2_UI__resize))) {
        resize->ui_resize(resize->handle, width, height);
    }
    XFlush(ui->display);
    *widget = reinterpret_cast<LV2UI_Widget>(ui->window);
    return ui.release();
}

// The order matters: the cairo surface uses the window, and both need the display connection,
// which is closed last.
void cleanup(LV2UI_Handle handle) {
    auto* ui = static_cast<Window*>(handle);
    cairo_surface_destroy(ui->surface);
    XDestroyWindow(ui->display, ui->window);
    XCloseDisplay(ui->display);
    delete ui;
}

void portEvent(LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t format,
               const void* buffer) {
    auto& ui = *static_cast<Window*>(handle);
    // Only plain floats for this variant's ports go further; the size check makes the read below
    // valid.
    if (format != 0 || size != sizeof(float) || port >= portCount(*ui.variant)) return;
    const float value = *static_cast<const float*>(buffer);
    const PortSlot slot = portSlot(*ui.variant, port);
    switch (slot.role) {
        case PortRole::knob:
            // An unchanged value costs neither a redraw nor a new response, for instance when the
            // host echoes what setKnob wrote.
            if (ui.knobs[slot.number] != value) {
                ui.knobs[slot.number] = value;
                ui.responseStale = true;
                ui.dirty = true;
            }
            break;
        case PortRole::enabled:
            ui.enabled = value > 0.5f;
            ui.dirty = true;
            break;
        case PortRole::level:
            ui.level = value;
            ui.dirty = true;
            break;
        case PortRole::clip:
            // Each clip report starts the 1.5 seconds anew, and a report of 0 does not cut them
            // short.
            if (value > 0.5f) ui.clipUntil = Clock::now() + clipHold;
            ui.dirty = true;
            break;
        default:
            break;
    }
}

// The host calls this repeatedly; it handles what has arrived and returns. A result of 0 tells the
// host that the window is still open.
int idle(LV2UI_Handle handle) {
    auto& ui = *static_cast<Window*>(handle);
    // XNextEvent blocks on an empty queue, so it is called only while XPending counts an event,
    // and the host's thread does not wait here.
    while (XPending(ui.display) > 0) {
        XEvent event;
        XNextEvent(ui.display, &event);
        ui.handle(event);
    }
    const bool clipShown = ui.clipUntil != Clock::time_point{};
    if (clipShown && Clock::now() >= ui.clipUntil) {
        ui.clipUntil = {};
        ui.dirty = true;
    }
    if (ui.dirty) ui.draw();
    return 0;
}

const LV2UI_Idle_Interface idleInterface{idle};

const void* extensionData(const char* uri) {
    return std::strcmp(uri, LV2_UI__idleInterface) == 0 ? &idleInterface : nullptr;
}

const LV2UI_Descriptor descriptor{"urn:kestrovaine:ui", instantiate, cleanup, portEvent,
                                  extensionData};

}  // namespace
}  // namespace kestrovaine::plugin

// Hosts count up from 0 until they get null, so this library announces a single UI.
LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
    return index == 0 ? &kestrovaine::plugin::descriptor : nullptr;
}
