/*
 * Builds the ordered table of device factories, owns it through raw pointers and passes the host's
 * requests on to it. init has to run before the table is of use: it empties the table and fills it
 * again, either from the library's own list or from a builder installed through the seam. Inquiry,
 * attribute and patient calls then go to each factory in table order, and device numbers are
 * derived from that order. The two session makers rebuild the table first and take the first
 * session that a factory offers.
 */
#include "session/sessionFactories.h"

#include <memory>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/vexiliniClass.h"
#include "legacy/vhdev/VhKestraZyrex3Pan.h"
#include "legacy/vhdev/VhLanvikZyrex2PanCeph.h"
#include "legacy/vhdev/VhWenda2eth.h"
#include "session/factoryIF.h"
#include "session/orvexFactory.h"
#include "session/placeholderFactory.h"
#include "session/reprcSession.h"
#include "session/sessionFactoriesTestSeam.h"
#include "vhc/VhVhc.h"
#include "vhc/orig/OrigVhVhc.h"

namespace vexil::session {

namespace {

// One builder for the whole process, created on first use so that it does not depend on the order
// of static initialisation. While it is empty, init builds the library's own table.
seam::FactoryBuilder& testBuilder()
{
    static seam::FactoryBuilder builder;
    return builder;
}

const ini::IniItemSec<bool> ORIG_USB_ENABLE{"DALLOW", "OrigUsbEnable", false};

// The fixed order of the table. Slots whose device subsystems are not part of the library yet hold
// placeholders that are never configured.
void buildLibraryFactories(std::vector<FactoryIF*>& table)
{
    // Asked at each table build. It decides only which of the two classes fills the last slot,
    // index 6; the other slots are the same either way.
    const bool origUsb = VexilIni::getItem(ORIG_USB_ENABLE);
    if (origUsb)
        VLOG(LS_INFO, "Original DallowUSB implementation enabled.");
    // The loop takes its length from this list and picks the class by position, so names and
    // branches must stay in step. A name added at the end without a branch of its own becomes a
    // placeholder slot.
    const char* const names[] = {
        "Wenda2 Ethernet",         // intraoral sensor behind the Ethernet box
        "Orvex Pan",               // current unit, panoramic side (OrvexPanFactory)
        "Orvex Ceph",              // current unit, cephalometric side (OrvexCephFactory)
        "Lanvik Zyrex2 Pan Eth",   // older unit, panoramic side
        "Lanvik Zyrex2 Ceph Eth",  // older unit, cephalometric side
        "Kestra Zyrex3 Pan",       // compact panoramic unit
        origUsb ? "Vhc orig" : "Vhc", // intraoral sensor behind the USB control box
    };
    for (int i = 0; i < static_cast<int>(sizeof names / sizeof names[0]); ++i) {
        std::unique_ptr<FactoryIF> f;
        if (i == 0)
            f = std::make_unique<CVhWenda2EthFactory>();
        else if (i == 1)
            f = std::make_unique<OrvexPanFactory>();
        else if (i == 2)
            f = std::make_unique<OrvexCephFactory>();
        else if (i == 3)
            f = std::make_unique<CVhLanvikZyrex2PanEthFactory>();
        else if (i == 4)
            f = std::make_unique<CVhLanvikZyrex2CephEthFactory>();
        else if (i == 5)
            f = std::make_unique<CVhKestraZyrex3PanFactory>();
        else if (i == 6 && origUsb)
            f = std::make_unique<vhc::orig::CVhVhcFactory>();
        else if (i == 6)
            f = std::make_unique<vhc::CVhVhcFactory>();
        else
            f = std::make_unique<PlaceholderFactory>(names[i]);
        // The pointer goes into the table before the release: if push_back throws, f still owns
        // the factory and deletes it. After the release the table is the sole owner, and destroy
        // does the deleting.
        table.push_back(f.get());
        f.release();
    }
}

} // namespace

namespace seam {
// Takes effect at the next init; a table that is already built stays as it is.
void setFactoryBuilder(FactoryBuilder builder) { testBuilder() = std::move(builder); }
void resetFactoryBuilder() { testBuilder() = nullptr; }
} // namespace seam

SessionFactories::SessionFactories() = default;

SessionFactories::~SessionFactories()
{
    destroy();
}

void SessionFactories::init()
{
    // Without this a second init would append to the old table and double the device numbers.
    // Pointers obtained from getFactory before the call are dangling afterwards.
    destroy();
    m_factories.reserve(8);
    if (testBuilder())
        testBuilder()(m_factories);
    else
        buildLibraryFactories(m_factories);
}

void SessionFactories::destroy()
{
    // Each pointer leaves the table before its factory is deleted, so the table never holds a
    // deleted factory, not even while a destructor runs. On an empty table this does nothing, so
    // repeated calls are harmless.
    while (!m_factories.empty()) {
        FactoryIF* f = m_factories.back();
        m_factories.pop_back();
        delete f;
    }
}

int SessionFactories::size() const { return static_cast<int>(m_factories.size()); }

bool SessionFactories::isValidIdx(int idx) const { return idx >= 0 && idx < size(); }

// The single bounds check behind getFactory and isConfigured. With seven factories 0 to 6 pass,
// while -1 and 7 throw.
const FactoryIF* SessionFactories::at(int idx) const
{
    if (!isValidIdx(idx))
        throw VH_EXCEPTION("Invalid index: %d.", idx);
    return m_factories[static_cast<std::size_t>(idx)];
}

FactoryIF* SessionFactories::getFactory(int idx)
{
    // The table stores non-const pointers, so the cast only removes the const that at() added.
    return const_cast<FactoryIF*>(at(idx));
}

bool SessionFactories::isConfigured(int idx) const { return at(idx)->isConfigured(); }

int SessionFactories::getConfiguredFactoryCount() const
{
    int n = 0;
    for (const FactoryIF* f : m_factories)
        n += f->isConfigured() ? 1 : 0;
    return n;
}

int SessionFactories::getConfiguredFactoryIdx(int device)
{
    // Device numbers start at 1: a lower one must not match an unconfigured factory at index 0.
    if (device < 1)
        return -1;
    int count = 0;
    for (int i = 0; i < size(); ++i) {
        // The count rises only for configured factories, because && skips the increment for the
        // others. With slots 1, 4 and 6 configured, device 2 raises count to 1 at slot 1 and to 2
        // at slot 4, so 4 is returned; device 4 is never reached and gives -1.
        if (m_factories[static_cast<std::size_t>(i)]->isConfigured() && ++count == device)
            return i;
    }
    return -1;
}

void SessionFactories::resetAllFactoriesExcept(int idx)
{
    for (int i = 0; i < size(); ++i) {
        // An index that matches no slot, such as -1, spares none.
        if (i != idx)
            m_factories[static_cast<std::size_t>(i)]->reset();
    }
}

void SessionFactories::prepareInquiryAll()
{
    for (FactoryIF* f : m_factories)
        f->prepareInquire();
}

void SessionFactories::detectConfigAll(bool demoAllowed)
{
    for (FactoryIF* f : m_factories)
        f->inquireDevices(demoAllowed);
}

void SessionFactories::setStrAttrib(int tag, const std::string& value)
{
    for (FactoryIF* f : m_factories)
        f->setStrAttrib(tag, value);
}

void SessionFactories::setPatientName(const std::string& name, const std::string& id)
{
    for (FactoryIF* f : m_factories)
        f->setPatientName(name, id);
}

SessionIF* SessionFactories::makeReprcSession(const std::string& rawPath)
{
    // Starts from fresh factories, so whatever an earlier inquiry or attribute call left in the
    // old ones has no influence here.
    init();
    for (FactoryIF* f : m_factories) {
        // Table order decides when several factories could serve the file: the first non-null
        // session wins and the later factories are not asked.
        if (SessionIF* s = f->makeReprcSession(rawPath))
            return s;
    }
    return new ReprcSession();
}

SessionIF* SessionFactories::makeUpgradeSession(const DeviceInfo& info, const std::string& address, int step,
                                                const std::string& firmwarePath)
{
    init();
    for (FactoryIF* f : m_factories) {
        if (SessionIF* s = f->makeUpgradeSession(info, address, step, firmwarePath))
            return s;
    }
    // Unlike makeReprcSession there is no fallback, so the caller must check for null.
    return nullptr;
}

} // namespace vexil::session
