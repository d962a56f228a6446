#pragma once
// A value shared between threads behind a shared mutex, with read, upgradeable-read and write handles,
// and the library's shared-ownership pointer.
//
// Writers always go through upgrade ownership before exclusive ownership, so two writers never both
// hold shared ownership while waiting to upgrade. A thread holding a handle must not take another
// handle on the same holder: the mutex is not recursive.
#include <stdexcept>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

namespace vexil {

// boost::shared_ptr with every constructor (custom deleters included) and assignment from a pointer to a
// derived type.
template <typename T>
class Sptr : public boost::shared_ptr<T> {
    using Base = boost::shared_ptr<T>;

public:
    using Base::Base;
    Sptr() = default;
    Sptr(const Base& other) : Base(other) {}
    Sptr(Base&& other) : Base(std::move(other)) {}

    template <typename U>
    Sptr& operator=(const boost::shared_ptr<U>& other)
    {
        Base::operator=(other);
        return *this;
    }
};

namespace utils {

template <typename T>
class Writeable;
template <typename T>
class Upgradeable;
template <typename T>
class Readable;

template <typename T>
class Guarded {
public:
    Guarded() : m_value() {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    virtual ~Guarded() = default;

    T getValueCopy() const
    {
        boost::shared_lock<boost::shared_mutex> lock(m_mutex);
        return m_value;
    }

    void setValue(const T& value)
    {
        Writeable<T> w(*this);
        *w = value;
    }

    // The caller holds exclusive access until the handle is destroyed or cleared.
    Writeable<T> writeable() { return Writeable<T>(*this); }

private:
    friend class Writeable<T>;
    friend class Upgradeable<T>;
    friend class Readable<T>;

    T m_value;
    mutable boost::shared_mutex m_mutex;
};

// Shared ownership for the handle's lifetime: several reads see one consistent state.
template <typename T>
class Readable {
public:
    explicit Readable(const Guarded<T>& g) : m_value(&g.m_value), m_lock(g.m_mutex) {}
    Readable(const Readable&) = delete;
    Readable& operator=(const Readable&) = delete;

    const T& operator*() const { return *m_value; }
    const T* operator->() const { return m_value; }
    const T* get() const { return m_value; }

private:
    const T* m_value;
    boost::shared_lock<boost::shared_mutex> m_lock;
};

// Upgrade ownership: readers may continue, but no other upgradeable reader or writer enters.
template <typename T>
class Upgradeable {
public:
    explicit Upgradeable(Guarded<T>& g) : m_value(&g.m_value), m_lock(g.m_mutex) {}
    Upgradeable(const Upgradeable&) = delete;
    Upgradeable& operator=(const Upgradeable&) = delete;
    virtual ~Upgradeable() = default;

    const T& operator*() const { return *m_value; }
    const T* operator->() const { return m_value; }
    const T* get() const { return m_value; }

private:
    friend class Writeable<T>;

    const T* m_value;
    boost::upgrade_lock<boost::shared_mutex> m_lock;
};

// Exclusive ownership, reached through upgrade ownership: either the handle's own or that of an
// upgradeable reader, which gets it back when the handle ends.
template <typename T>
class Writeable {
public:
    explicit Writeable(Guarded<T>& g) : m_value(&g.m_value), m_upgrade(g.m_mutex), m_exclusive(&g.m_mutex)
    {
        m_exclusive->unlock_upgrade_and_lock();
    }

    Writeable(Guarded<T>& g, Upgradeable<T>& reader) : m_value(&g.m_value), m_upgrade(), m_exclusive(nullptr)
    {
        if (reader.m_lock.mutex() != &g.m_mutex || !reader.m_lock.owns_lock())
            throw std::invalid_argument("Writeable: the upgradeable reader does not hold this value.");
        m_exclusive = &g.m_mutex;
        m_exclusive->unlock_upgrade_and_lock();
    }

    Writeable(Writeable&& other) noexcept
        : m_value(other.m_value), m_upgrade(std::move(other.m_upgrade)), m_exclusive(other.m_exclusive)
    {
        other.m_value = nullptr;
        other.m_exclusive = nullptr;
    }

    Writeable& operator=(Writeable&& other) noexcept
    {
        if (this != &other) {
            release();
            m_value = other.m_value;
            m_upgrade = std::move(other.m_upgrade);
            m_exclusive = other.m_exclusive;
            other.m_value = nullptr;
            other.m_exclusive = nullptr;
        }
        return *this;
    }

    Writeable(const Writeable&) = delete;
    Writeable& operator=(const Writeable&) = delete;

    ~Writeable() { release(); }

    // Releases exclusive and own upgrade ownership now; later access throws.
    void clear()
    {
        if (m_exclusive && m_upgrade.owns_lock()) {
            m_exclusive->unlock(); // exclusive and upgrade ownership end together
            m_upgrade.release();
            m_exclusive = nullptr;
        }
        release();
    }

    T& operator*() const { return *checked(); }
    T* operator->() const { return checked(); }
    // Null once cleared.
    T* get() const { return m_value; }

private:
    T* checked() const
    {
        if (!m_value)
            throw std::logic_error("Writeable: access after clear.");
        return m_value;
    }

    void release() noexcept
    {
        if (m_exclusive) {
            m_exclusive->unlock_and_lock_upgrade();
            m_exclusive = nullptr;
        }
        if (m_upgrade.owns_lock())
            m_upgrade.unlock();
        m_value = nullptr;
    }

    T* m_value;
    boost::upgrade_lock<boost::shared_mutex> m_upgrade;
    boost::shared_mutex* m_exclusive; // held exclusively while not null
};

} // namespace utils
} // namespace vexil
