/*
 * Checks that the path names a regular file, measures the image on the emulated pedal and prints
 * the cost; a failure becomes a message on err and the failure exit code.
 */
#include "tools/inspect_cost.h"

#include <exception>
#include <filesystem>
#include <ostream>

#include "host/pedal/image_cost.h"
#include "tools/console.h"

namespace kestrovaine::tools {

int runInspectCost(const std::string& path, std::ostream& out, std::ostream& err) {
    std::error_code ec;
    // The error code argument makes an unreadable path give false here instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) {
        err << "kestrovaine inspect: " << path << ": no such file\n";
        return exitFailure;
    }
    try {
        const host::ImageCost cost = host::measureImageCost(path);
        out << path << " on the emulated pedal:\n";
        host::printImageCost(out, cost);
        return exitOk;
    } catch (const std::exception& e) {
        err << "kestrovaine inspect: " << path << ": " << e.what() << "\n";
        return exitFailure;
    }
}

}  // namespace kestrovaine::tools
