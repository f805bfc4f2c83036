/*
 * Records the level changes of each pin and answers queries from that record. Since only changes
 * are stored, the levels of a pin alternate, beginning with a high one.
 */
#include "lamps.h"

#include <algorithm>

namespace sim {

void Lamps::on_pin(int pin, bool level, Ticks when)
{
    auto &h = history_[pin];
    bool last = h.empty() ? false : h.back().level;
    if (level != last) h.push_back({when, level});
}

const std::vector<Lamps::Change> &Lamps::history(int pin) const
{
    static const std::vector<Change> none;
    auto it = history_.find(pin);
    return it == history_.end() ? none : it->second;
}

bool Lamps::level(int pin) const
{
    const auto &h = history(pin);
    return !h.empty() && h.back().level;
}

bool Lamps::level_at(int pin, Ticks t) const
{
    const auto &h = history(pin);
    // Finds the first change after t; the one before it rules, so a change at exactly t already
    // counts.
    auto it = std::upper_bound(h.begin(), h.end(), t, [](Ticks v, const Change &c) { return v < c.when; });
    return it != h.begin() && std::prev(it)->level;
}

std::vector<Lamps::Change> Lamps::settled(int pin, Ticks min_pulse) const
{
    const auto &h = history(pin);
    std::vector<Change> out;
    bool shown = false;  // the settled level so far; off at time 0
    for (size_t i = 0; i < h.size(); ++i) {
        Ticks end = i + 1 < h.size() ? h[i + 1].when : clock_.now();
        // If a long high is broken by a 512-tick low, the low is too short and the high after it
        // equals shown; both are dropped and one unbroken high remains.
        if (end - h[i].when < min_pulse || h[i].level == shown) continue;
        out.push_back(h[i]);
        shown = h[i].level;
    }
    return out;
}

bool Lamps::settled_at(int pin, Ticks t, Ticks min_pulse) const
{
    bool shown = false;
    for (const Change &c : settled(pin, min_pulse)) {
        if (c.when > t) break;
        shown = c.level;
    }
    return shown;
}

}  // namespace sim
