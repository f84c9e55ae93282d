// Reads the real annotated scenes: one JSON object a line with "width", "height" and "boxes"
// ([[x1, y1, x2, y2], ...]). No JSON library: only those three keys are looked for, and numbers
// are read as Python reads them (to double) and then narrowed to float32, as the module does.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavrelin.hpp"

namespace kavrelin::testing {

struct SceneLine {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<BBox> boxes;
};

// The number after `"key":` in `line`, or nothing.
inline std::optional<double> number_after(const std::string& line, const std::string& key) {
    const std::size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return std::nullopt;
    const char* start = line.c_str() + at + key.size() + 3;
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    if (end == start) return std::nullopt;
    return value;
}

// The scenes of one file, or nothing when the file cannot be opened or a line has no boxes list.
inline std::optional<std::vector<SceneLine>> read_scene_lines(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::vector<SceneLine> scenes;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto width = number_after(line, "width");
        const auto height = number_after(line, "height");
        const std::size_t list = line.find("\"boxes\":[");
        if (!width || !height || list == std::string::npos) return std::nullopt;
        SceneLine scene{static_cast<std::int32_t>(*width), static_cast<std::int32_t>(*height), {}};
        const char* p = line.c_str() + list + 9;
        // Each box is "[a,b,c,d]"; the list ends at the first ']' that closes no box.
        while (*p == '[' || *p == ',') {
            if (*p == ',') ++p;
            if (*p != '[') break;
            ++p;
            float v[4] = {};
            for (float& value : v) {
                char* end = nullptr;
                value = static_cast<float>(std::strtod(p, &end));
                if (end == p) return std::nullopt;
                p = end;
                if (*p == ',') ++p;
            }
            if (*p != ']') return std::nullopt;
            ++p;
            scene.boxes.push_back({v[0], v[1], v[2], v[3]});
        }
        scenes.push_back(std::move(scene));
    }
    return scenes;
}

// Where the real scenes are: $KAVRELIN_DATA, else the shared data folder beside the checkout
// (KAVRELIN_DEFAULT_DATA, set by the build).
inline std::string data_folder() {
    if (const char* env = std::getenv("KAVRELIN_DATA"); env != nullptr && *env != '\0') return env;
#ifdef KAVRELIN_DEFAULT_DATA
    return KAVRELIN_DEFAULT_DATA;
#else
    return {};
#endif
}

}  // namespace kavrelin::testing
