/*
 * Keeps scheduled events in a map ordered by time and id, with a second map from id to time so
 * that an event can be cancelled by its id alone. Both maps change together.
 */
#include "clock.h"

namespace sim {

Clock::EventId Clock::at(Ticks when, std::function<void()> fn)
{
    if (when < now_) when = now_;
    EventId id = next_id_++;
    queue_.emplace(Key{when, id}, std::move(fn));
    index_.emplace(id, when);
    return id;
}

void Clock::cancel(EventId id)
{
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(Key{it->second, id});
    index_.erase(it);
}

void Clock::advance_to(Ticks t)
{
    while (!queue_.empty() && queue_.begin()->first.first <= t) {
        // The event leaves both maps before it runs, so its function may schedule or cancel
        // events.
        auto node = queue_.extract(queue_.begin());
        index_.erase(node.key().second);
        if (node.key().first > now_) now_ = node.key().first;
        node.mapped()();
    }
    if (t > now_) now_ = t;
}

std::optional<Ticks> Clock::next_event() const
{
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
}

}  // namespace sim
