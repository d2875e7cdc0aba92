#pragma once
// The settings-file formats' tests: their golden files, and the sentence a refusal carries.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "velqora/base/errors.hpp"

namespace velqora::settings_files {

// The bytes of tests/fixtures/game_settings/<name>.
inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/game_settings/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The golden output's name beside an input: "crlf.ini" → "crlf.after.ini".
inline std::string after_name(const std::string& file) {
    const auto dot = file.rfind('.');
    return file.substr(0, dot) + ".after" + file.substr(dot);
}

// The sentence of the AdjustmentError that `run` raises ("" when it raises none).
inline std::string refusal(const std::function<void()>& run) {
    try {
        run();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return "";
}

}  // namespace velqora::settings_files
