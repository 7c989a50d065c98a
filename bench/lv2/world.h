#pragma once

#include <lilv/lilv.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

// lilv's world with every bundle on LV2_PATH loaded. lilv makes a bundle's URI from the folder as
// given, and from a relative one an invalid URI that it later follows into a crash, so those are
// refused first.
inline LilvWorld* loadLv2World() {
    if (const char* path = std::getenv("LV2_PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const std::string_view folder = rest.substr(0, colon);
            if (!folder.empty() && folder.front() != '/')
                throw std::invalid_argument("LV2_PATH must hold absolute folders, not '" +
                                            std::string(folder) + "'");
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    LilvWorld* world = lilv_world_new();
    lilv_world_load_all(world);
    return world;
}
