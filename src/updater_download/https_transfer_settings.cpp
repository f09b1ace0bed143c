#include "updater_download/https_transfer.h"

#include <cstdlib>

namespace halvoran::updater_download {

bool test_ca_supported() {
#ifdef HALVORAN_TEST_UPDATE_CA
    return true;
#else
    return false;
#endif
}

std::optional<std::filesystem::path> tls_test_ca_file() {
#ifdef HALVORAN_TEST_UPDATE_CA
    if (const char* file = std::getenv("HALVORAN_TEST_UPDATE_CA_FILE"); file && *file) {
        return std::filesystem::path(file);
    }
#endif
    return std::nullopt;
}

}  // namespace halvoran::updater_download
