// Writes the bundle's descriptions from the knob and preset table and the plugin's variants:
//   kestrovaine_lv2_ttl OUT_DIR PLUGIN_BINARY_NAME UI_BINARY_NAME
// where a UI_BINARY_NAME of - is a bundle without the window.
// OUT_DIR gets manifest.ttl, kestrovaine.ttl and presets.ttl, each written whole under a
// temporary name first.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "host/knob_table/knob_table.h"
#include "plugin/ports.h"

namespace {

using namespace kestrovaine;
using plugin::PortRole;
using plugin::Variant;

// Put at the head of all three files, because a Turtle prefix holds only within the document that
// declares it.
constexpr std::string_view prefixes =
    "@prefix atom:   <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix doap:   <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf:   <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix log:    <http://lv2plug.in/ns/ext/log#> .\n"
    "@prefix lv2:    <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pg:     <http://lv2plug.in/ns/ext/port-groups#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix pset:   <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdfs:   <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix time:   <http://lv2plug.in/ns/ext/time#> .\n"
    "@prefix ui:     <http://lv2plug.in/ns/extensions/ui#> .\n"
    "@prefix units:  <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid:   <http://lv2plug.in/ns/ext/urid#> .\n\n";

// LV2 hosts take an odd minor version for a development release, which they need not cache.
constexpr int minorVersion = KESTROVAINE_VERSION_MINOR;
// Both version macros must come from the build as plain integers, since they are printed unquoted.
constexpr int microVersion = KESTROVAINE_VERSION_PATCH;
static_assert(minorVersion % 2 == 0, "a released plugin's minor version is even");
constexpr std::string_view licence = "http://opensource.org/licenses/MIT";
constexpr std::string_view maintainer = "The Kestrovaine developers";
// A preset's URI is this plus its symbol. manifestPlugins and presets both build it so, and a host
// joins the two descriptions by that URI.
constexpr std::string_view presetPrefix = "urn:kestrovaine:preset:";
constexpr std::string_view shortDescription = "Guitar-amplifier distortion with five knobs";
// Named by ui:ui in the plugin's description and described in the manifest; the two must match for
// a host to find the window.
constexpr std::string_view uiUri = "urn:kestrovaine:ui";

// Makes a Turtle string literal, putting a backslash before each quote and backslash: a"b becomes
// "a\"b". Line breaks are not escaped, and this form of literal cannot hold them, so the text has
// to be a single line.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A Turtle decimal: always with a point, so that it reads as a number with a fraction.
std::string decimal(float value) {
    char text[32];
    // Nine significant digits are enough to read back the same float: 0.1f is written as
    // 0.100000001.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    std::string out = text;
    // 50 prints as "50" and becomes "50.0", while 0.5 stays as it is. A value printed with an
    // exponent is already a valid Turtle number and gets no suffix.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

// For example <urn:kestrovaine:amp-stereo#in>. The ports, the main input and output, and the group
// descriptions all take the URI from here, so they refer to the same group.
std::string groupUri(const Variant& v, std::string_view side) {
    return "<" + std::string(v.uri) + "#" + std::string(side) + ">";
}

// The one input of a variant with two outputs is a mono group, its main input.
bool monoInputGroup(const Variant& v) {
    return v.inputs == 1 && v.outputs == 2;
}

// A stereo side gets a port group, and so does the mono input beside a stereo output; a single
// channel is ungrouped otherwise.
void audioPort(std::ostream& out, const Variant& v, uint32_t index, bool input, uint32_t channel,
               uint32_t count) {
    // A variant with one channel on a side has an empty second entry there, so channel must stay
    // below count.
    const plugin::AudioPort& port = input ? v.in[channel] : v.out[channel];
    out << "\t\ta lv2:AudioPort , " << (input ? "lv2:InputPort" : "lv2:OutputPort") << " ;\n"
        << "\t\tlv2:index " << index << " ;\n"
        << "\t\tlv2:symbol " << quoted(port.symbol) << " ;\n"
        << "\t\tlv2:name " << quoted(port.name);
    // The name above is left without its semicolon, so whichever branch runs adds it first, and a
    // port without a group ends cleanly with no separator left over.
    if (count == 2) {
        out << " ;\n\t\tpg:group " << groupUri(v, input ? "in" : "out") << " ;\n"
            << "\t\tlv2:designation " << (channel == 0 ? "pg:left" : "pg:right");
    } else if (input && monoInputGroup(v)) {
        out << " ;\n\t\tpg:group " << groupUri(v, "in") << " ;\n"
            << "\t\tlv2:designation pg:center";
    }
    out << "\n";
}

// Writes one variant as a single Turtle subject, followed by a subject for each of its port
// groups. Statements about the plugin itself must come before the port list, because the list's
// end also closes the subject.
void plugin(std::ostream& out, const Variant& v, bool withUi) {
    out << "<" << v.uri << ">\n"
        << "\ta lv2:Plugin , lv2:DistortionPlugin , doap:Project ;\n"
        << "\tdoap:name " << quoted(v.name) << " ;\n"
        << "\tdoap:license <" << licence << "> ;\n"
        << "\tdoap:maintainer [\n\t\ta foaf:Organization ;\n\t\tfoaf:name " << quoted(maintainer)
        << "\n\t] ;\n"
        << "\tdoap:shortdesc " << quoted(shortDescription) << " ;\n"
        << "\trdfs:comment " << quoted(v.comment) << " ;\n"
        << "\tlv2:minorVersion " << minorVersion << " ;\n"
        << "\tlv2:microVersion " << microVersion << " ;\n"
        << "\tlv2:optionalFeature lv2:hardRTCapable , urid:map , log:log ;\n";
    if (withUi) out << "\tui:ui <" << uiUri << "> ;\n";
    // Names a main group only under the conditions in which the loop at the end describes it, so
    // no reference is left without a description.
    if (v.inputs == 2 || monoInputGroup(v)) out << "\tpg:mainInput " << groupUri(v, "in") << " ;\n";
    if (v.outputs == 2) out << "\tpg:mainOutput " << groupUri(v, "out") << " ;\n";
    out << "\tlv2:port [\n";
    const uint32_t ports = plugin::portCount(v);
    for (uint32_t index = 0; index < ports; ++index) {
        // connectPort uses the same lookup, so the index and role declared here are those the
        // running plugin acts on.
        const plugin::PortSlot slot = plugin::portSlot(v, index);
        switch (slot.role) {
            case PortRole::audioIn:
                audioPort(out, v, index, true, slot.number, v.inputs);
                break;
            case PortRole::audioOut:
                audioPort(out, v, index, false, slot.number, v.outputs);
                break;
            case PortRole::knob: {
                // Range, default and symbol all come from the shared table; presets uses the same
                // symbol to address this port.
                const host::KnobInfo& k = host::knobTable[slot.number];
                out << "\t\ta lv2:ControlPort , lv2:InputPort ;\n"
                    << "\t\tlv2:index " << index << " ;\n"
                    << "\t\tlv2:symbol " << quoted(k.symbol) << " ;\n"
                    << "\t\tlv2:name " << quoted(k.label) << " ;\n"
                    << "\t\trdfs:comment " << quoted(k.description) << " ;\n"
                    << "\t\tlv2:default " << decimal(k.defaultValue) << " ;\n"
                    << "\t\tlv2:minimum " << decimal(k.minimum) << " ;\n"
                    << "\t\tlv2:maximum " << decimal(k.maximum) << " ;\n"
                    << "\t\tunits:unit units:pc\n";
                break;
            }
            // The plugin writes the engine's latency to this port unclamped, so the maximum below
            // is a declared range and not a limit enforced in run.
            case PortRole::latency:
                out << "\t\ta lv2:ControlPort , lv2:OutputPort ;\n"
                    << "\t\tlv2:index " << index << " ;\n"
                    << "\t\tlv2:symbol \"latency\" ;\n"
                    << "\t\tlv2:name \"Latency\" ;\n"
                    << "\t\trdfs:comment \"Frames the output lags the input: 0 at 48 kHz, the "
                       "conversion's delay at other rates\" ;\n"
                    << "\t\tlv2:designation lv2:latency ;\n"
                    << "\t\tlv2:portProperty lv2:reportsLatency , lv2:integer , pprops:notOnGUI ;\n"
                    << "\t\tlv2:minimum 0 ;\n"
                    << "\t\tlv2:maximum 8192 ;\n"
                    << "\t\tunits:unit units:frame\n";
                break;
            // The default of 1 agrees with run, which treats an unconnected port as on and a
            // connected one as on above 0.5.
            case PortRole::enabled:
                out << "\t\ta lv2:ControlPort , lv2:InputPort ;\n"
                    << "\t\tlv2:index " << index << " ;\n"
                    << "\t\tlv2:symbol \"enabled\" ;\n"
                    << "\t\tlv2:name \"Enabled\" ;\n"
                    << "\t\trdfs:comment \"Off passes the input, delayed by the latency, and "
                       "crossfades over a few milliseconds\" ;\n"
                    << "\t\tlv2:designation lv2:enabled ;\n"
                    << "\t\tlv2:portProperty lv2:toggled ;\n"
                    << "\t\tlv2:default 1 ;\n"
                    << "\t\tlv2:minimum 0 ;\n"
                    << "\t\tlv2:maximum 1\n";
                break;
            // The port can be declared optional because run skips its event loop when no buffer is
            // connected and processes the block in one piece.
            case PortRole::control:
                out << "\t\ta lv2:InputPort , atom:AtomPort ;\n"
                    << "\t\tlv2:index " << index << " ;\n"
                    << "\t\tlv2:symbol \"control\" ;\n"
                    << "\t\tlv2:name \"Control\" ;\n"
                    << "\t\trdfs:comment \"The host's transport position, which puts the "
                       "amplifier's 64-frame steps on the song's grid\" ;\n"
                    << "\t\tatom:bufferType atom:Sequence ;\n"
                    << "\t\tatom:supports time:Position ;\n"
                    << "\t\tlv2:designation lv2:control ;\n"
                    << "\t\tlv2:portProperty lv2:connectionOptional\n";
                break;
            // run stores the peak as measured, so a loud block can go beyond the declared maximum
            // of 2.
            case PortRole::level:
                out << "\t\ta lv2:ControlPort , lv2:OutputPort ;\n"
                    << "\t\tlv2:index " << index << " ;\n"
                    << "\t\tlv2:symbol \"level\" ;\n"
                    << "\t\tlv2:name \"Output level\" ;\n"
                    << "\t\trdfs:comment \"The output's peak over the last block, 1 at full "
                       "scale\" ;\n"
                    << "\t\tlv2:minimum 0.0 ;\n"
                    << "\t\tlv2:maximum 2.0\n";
                break;
            // run writes exactly 0 or 1 here, which is what lets the port be marked as toggled.
            case PortRole::clip:
                out << "\t\ta lv2:ControlPort , lv2:OutputPort ;\n"
                    << "\t\tlv2:index " << index << " ;\n"
                    << "\t\tlv2:symbol \"clip\" ;\n"
                    << "\t\tlv2:name \"Clip\" ;\n"
                    << "\t\trdfs:comment \"1 where the last block reached full scale\" ;\n"
                    << "\t\tlv2:portProperty lv2:toggled ;\n"
                    << "\t\tlv2:minimum 0 ;\n"
                    << "\t\tlv2:maximum 1\n";
                break;
        }
        // Every port but the last closes its bracket and opens the next; the last ends the
        // plugin's whole statement with a full stop.
        out << (index + 1 < ports ? "\t] , [\n" : "\t] .\n\n");
    }
    for (std::string_view side : {std::string_view("in"), std::string_view("out")}) {
        const bool input = side == "in";
        const bool mono = input && monoInputGroup(v);
        // Skips a side that audioPort left ungrouped. The mono variant gets no groups, the
        // stereo-out one a mono input and a stereo output group, and the dual mono one two stereo
        // groups.
        if ((input ? v.inputs : v.outputs) != 2 && !mono) continue;
        out << groupUri(v, side) << "\n"
            << "\ta " << (mono ? "pg:MonoGroup" : "pg:StereoGroup") << " , "
            << (input ? "pg:InputGroup" : "pg:OutputGroup") << " ;\n"
            << "\tlv2:symbol " << quoted(side) << " ;\n"
            << "\trdfs:label " << quoted(input ? "Input" : "Output") << " .\n\n";
    }
}

// Lists every variant as a comma-separated Turtle object list, with no comma before the first. One
// preset can serve them all because they share the same knob symbols.
std::string appliesTo() {
    std::string list;
    for (const Variant& v : plugin::variants) {
        list += (list.empty() ? "<" : " , <") + std::string(v.uri) + ">";
    }
    return list;
}

// The plugins and presets the bundle holds, for the manifest.
std::string manifestPlugins(std::string_view binary) {
    std::ostringstream out;
    for (const Variant& v : plugin::variants) {
        // The binary's name is a relative reference, which a host resolves against the bundle's
        // directory. The seeAlso points it to the file with the full description.
        out << "<" << v.uri << ">\n\ta lv2:Plugin ;\n\tlv2:binary <" << binary
            << "> ;\n\trdfs:seeAlso <kestrovaine.ttl> .\n\n";
    }
    // Only the type and the variants are given here, enough to list a preset; its label and values
    // are in presets.ttl.
    for (const host::Preset& p : host::presetTable) {
        out << "<" << presetPrefix << p.symbol << ">\n\ta pset:Preset ;\n\tlv2:appliesTo "
            << appliesTo() << " ;\n\trdfs:seeAlso <presets.ttl> .\n\n";
    }
    return out.str();
}

std::string manifest(std::string_view binary, std::string_view uiBinary) {
    std::ostringstream out;
    out << prefixes;
    // Without a window the manifest goes straight to the plugins. main makes the same test for
    // plugins(), so ui:ui is left out as well.
    if (uiBinary == "-") return out.str() + manifestPlugins(binary);
    // The window reads the meter's two output ports, so hosts must send them.
    out << "<" << uiUri << ">\n\ta ui:X11UI ;\n\tui:binary <" << uiBinary << "> ;\n"
        << "\tlv2:requiredFeature ui:idleInterface ;\n"
        << "\tlv2:optionalFeature ui:resize ;\n"
        << "\tlv2:extensionData ui:idleInterface";
    for (const Variant& v : plugin::variants) {
        // These symbols must equal those plugin() gives the two meter ports. With three variants
        // the loops write six notifications, each starting with the semicolon that the text before
        // it left off.
        for (std::string_view symbol : {std::string_view("level"), std::string_view("clip")}) {
            out << " ;\n\tui:portNotification [\n\t\tui:plugin <" << v.uri << "> ;\n\t\tlv2:symbol "
                << quoted(symbol) << " ;\n\t\tui:protocol ui:floatProtocol\n\t]";
        }
    }
    out << " .\n\n";
    return out.str() + manifestPlugins(binary);
}

std::string plugins(bool withUi) {
    std::ostringstream out;
    out << prefixes;
    for (const Variant& v : plugin::variants) plugin(out, v, withUi);
    return out.str();
}

std::string presets() {
    std::ostringstream out;
    out << prefixes;
    for (const host::Preset& p : host::presetTable) {
        out << "<" << presetPrefix << p.symbol << ">\n\ta pset:Preset ;\n\tlv2:appliesTo "
            << appliesTo() << " ;\n\trdfs:label " << quoted(p.label) << " ;\n\tlv2:port [\n";
        // Each preset sets every knob, so loading one leaves no knob at its earlier value. The
        // table's member pointer picks the value out of the preset, just as run uses it to fill
        // the knobs.
        for (size_t k = 0; k < host::knobTable.size(); ++k) {
            const host::KnobInfo& knob = host::knobTable[k];
            out << "\t\tlv2:symbol " << quoted(knob.symbol) << " ;\n\t\tpset:value "
                << decimal(p.knobs.*knob.field) << "\n"
                << (k + 1 < host::knobTable.size() ? "\t] , [\n" : "\t] .\n\n");
        }
    }
    return out.str();
}

// Replaces path in one step: the text goes to a neighbour such as manifest.ttl.new, which is
// renamed only once complete. Keeping it in the same directory keeps the rename within one file
// system.
void write(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path temporary = path.string() + ".new";
    {
        // Binary mode keeps line ends as written on every platform.
        std::ofstream out(temporary, std::ios::binary);
        out << text;
        // Closing flushes what is still buffered, so the check after it also catches a late
        // failure such as a full disk. A failed open ends up at the same check.
        out.close();
        if (!out) {
            // Clears away the partial file before reporting; the file at path has not been touched
            // yet.
            std::filesystem::remove(temporary);
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    // Takes the place of an existing file of that name, so a repeated run simply refreshes the
    // bundle.
    std::filesystem::rename(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
    // Three arguments plus the program's own name.
    if (argc != 4) {
        std::cerr << "usage: kestrovaine_lv2_ttl OUT_DIR PLUGIN_BINARY_NAME UI_BINARY_NAME\n";
        return 1;
    }
    try {
        const std::filesystem::path dir = argv[1];
        // A directory that already exists is no error here.
        std::filesystem::create_directories(dir);
        // Each file is replaced on its own; if a later one fails, those before it are already the
        // new ones.
        write(dir / "manifest.ttl", manifest(argv[2], argv[3]));
        // The string_view makes this compare characters; comparing the bare pointers would compare
        // addresses.
        write(dir / "kestrovaine.ttl", plugins(std::string_view(argv[3]) != "-"));
        write(dir / "presets.ttl", presets());
    } catch (const std::exception& error) {
        // Reports failures from building or writing the files, and the non-zero status lets a
        // calling build stop.
        std::cerr << "kestrovaine_lv2_ttl: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
