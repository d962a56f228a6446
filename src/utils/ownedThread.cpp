/*
 * Keeps one boost::thread behind a pointer that start fills and nothing resets, so an object runs
 * at most one function in its lifetime, even after a join.
 */
#include "utils/ownedThread.h"

#include <boost/thread/thread.hpp>

#include "core/VhException.h"

namespace vexil::utils {

OwnedThread::OwnedThread() = default;

OwnedThread::~OwnedThread()
{
    join();
}

void OwnedThread::start(std::function<void()> f)
{
    if (m_thread)
        throw VH_EXCEPTION("Run called while thread non-null.");
    m_thread = std::make_unique<boost::thread>(std::move(f));
}

void OwnedThread::join()
{
    // A thread waiting for its own end would never finish, hence the id check.
    if (m_thread && m_thread->joinable() && m_thread->get_id() != boost::this_thread::get_id())
        m_thread->join();
}

bool OwnedThread::joinable() const
{
    return m_thread && m_thread->joinable();
}

void OwnedThread::interrupt()
{
    if (m_thread)
        m_thread->interrupt();
}

} // namespace vexil::utils
