#pragma once
// In-process notifications. post() calls every observer of the name synchronously on the
// posting thread, in the order they were added; observers may be added or removed meanwhile,
// also from inside a callback.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace plat {

using UserValue = std::variant<int64_t, std::string>;
using UserInfo = std::map<std::string, UserValue>;

class NotificationCenter {
public:
    using Token = uint64_t;
    using Observer = std::function<void(const std::string& name, const UserInfo& info)>;

    static NotificationCenter& defaultCenter();

    Token addObserver(const std::string& name, Observer fn);
    void removeObserver(Token token);
    void post(const std::string& name, const UserInfo& info = {});

private:
    struct Entry {
        Token token;
        std::string name;
        std::shared_ptr<Observer> fn;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    Token m_next = 1;
};

} // namespace plat
