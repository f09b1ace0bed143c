// Native-command arguments as the page sends them: the input is the command name, a line feed,
// then the JSON of the arguments (anything that is not JSON stands for no arguments).
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "command_checks.h"
#include "fuzz_support.h"

using namespace halvoran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = fuzz::as_text(data, size);
    const auto line_end = input.find('\n');
    const std::string name(input.substr(0, line_end));
    const auto args_text =
        line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    auto args = nlohmann::json::parse(args_text.begin(), args_text.end(), nullptr, false);
    if (args.is_discarded()) args = nlohmann::json::object();
    fuzz::check_command_call(name, args);
    return 0;
}
