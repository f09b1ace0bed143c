#include "desktop/traffic_rates.h"

namespace halvoran::desktop {

TrafficRates traffic_rates;

void TrafficRates::store(TransferRates rates) {
    download_.store(rates.download, std::memory_order_relaxed);
    upload_.store(rates.upload, std::memory_order_relaxed);
    // Release after the values, so a reader that sees "known" also sees this cycle's rates.
    known_.store(true, std::memory_order_release);
}

void TrafficRates::mark_unknown() {
    known_.store(false, std::memory_order_release);
}

std::optional<TransferRates> TrafficRates::load() const {
    if (!known_.load(std::memory_order_acquire)) return std::nullopt;
    return TransferRates{download_.load(std::memory_order_relaxed),
                         upload_.load(std::memory_order_relaxed)};
}

}  // namespace halvoran::desktop
