// The live download and upload rates of the tunnel, in bytes per second, shared between the
// traffic monitor's thread (the only writer) and the tray's speed line on the main thread.
// Each value is atomic on its own; readers may see a new rate next to an old one for one cycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace halvoran::desktop {

struct TransferRates {
    uint64_t download = 0;
    uint64_t upload = 0;
    bool operator==(const TransferRates&) const = default;
};

class TrafficRates {
  public:
    // Known rates: stores both values, then the known flag.
    void store(TransferRates rates);
    // No rates this cycle: the old values stay but are no longer shown.
    void mark_unknown();
    // The rates when known, else nothing.
    std::optional<TransferRates> load() const;

  private:
    std::atomic<uint64_t> download_{0};
    std::atomic<uint64_t> upload_{0};
    std::atomic<bool> known_{false};
};

// The process-wide rates.
extern TrafficRates traffic_rates;

}  // namespace halvoran::desktop
