#pragma once
// The greeting a transport's next connection gets: queued one-shot greetings first, in order, then
// the standing one. Safe to set from the test thread while the transport serves.
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace vexil::sim {

template <typename Greeting>
class Greetings {
public:
    explicit Greetings(Greeting standing) : m_standing(standing) {}

    void set(Greeting g, const std::string& raw)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_standing = g;
        m_standingRaw = raw;
    }
    void push(Greeting g, const std::string& raw)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_queued.emplace_back(g, raw);
    }
    // The greeting and its raw bytes.
    std::pair<Greeting, std::string> next()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_queued.empty())
            return {m_standing, m_standingRaw};
        std::pair<Greeting, std::string> g = std::move(m_queued.front());
        m_queued.pop_front();
        return g;
    }

private:
    std::mutex m_mutex;
    Greeting m_standing;
    std::string m_standingRaw;
    std::deque<std::pair<Greeting, std::string>> m_queued;
};

} // namespace vexil::sim
