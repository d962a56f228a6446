/*
 * Keeps one list of observers under a mutex and delivers a post in two steps: matching entries are
 * copied out under the lock, then called with it free. Tokens link the steps, as each is looked up
 * again just before its call.
 */
#include "platform/foundation/notificationCenter.h"

#include <memory>

namespace plat {

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Observer fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Token t = m_next++;
    // Shared, so a post that has copied the pointer can still run the callable after its entry is
    // erased.
    m_entries.push_back({t, name, std::make_shared<Observer>(std::move(fn))});
    return t;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->token == token) {
            m_entries.erase(it);
            return;
        }
    }
}

void NotificationCenter::post(const std::string& name, const UserInfo& info)
{
    // Called outside the lock, so observers can post and (un)register.
    std::vector<std::pair<Token, std::shared_ptr<Observer>>> targets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Entry& e : m_entries)
            if (e.name == name)
                targets.emplace_back(e.token, e.fn);
    }
    // An observer removed by an earlier callback of this post is skipped; one added meanwhile
    // waits for the next post.
    for (auto& t : targets) {
        bool stillThere = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const Entry& e : m_entries)
                stillThere = stillThere || e.token == t.first;
        }
        if (stillThere)
            (*t.second)(name, info);
    }
}

} // namespace plat
