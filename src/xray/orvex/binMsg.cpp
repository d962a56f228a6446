/*
 * Builds a 256-entry table that describes metadata records by id, and lets the framed message
 * class answer questions about its own record from that table. The table is one constant object
 * filled while the library loads, so static initialisers in other source files must not rely on
 * it. A message takes its id from msgId() in the base class and looks up name, argument count and
 * type here. The 16-byte sensitivity type is unknown to the base class, so the overrides catch it
 * first and pass the payload to the Codec specialisation at the end. Other types fall through to
 * BinMsgBase.
 */
#include "xray/orvex/binMsg.h"

#include <cstdio>

namespace vexil::xray::orvex {

namespace {
using B = vexil::utils::BinMsgBase;
const char* const TOO_HIGH = "<msgid too high>";
} // namespace

// Every slot first gets neutral values, so an id that neither list below names, such as 92, keeps
// NO_PACKET and is treated as unknown.
Packets::Packets()
{
    for (int i = 0; i < SIZE; ++i) {
        m_p[i].id = NO_PACKET;
        m_p[i].argType = B::TYPE_UNDEF;
        m_p[i].name = "";
        m_p[i].argCnt = 0;
        // The modulo bounds the text to three digits, which with the terminating zero exactly fill
        // idx; slot 7 becomes "007" and slot 255 stays "255".
        std::snprintf(m_p[i].idx, sizeof m_p[i].idx, "%03u", static_cast<unsigned>(i) % 1000u);
    }
    set(0, B::TYPE_BIN, "burst", 1);
    set(1, B::TYPE_UINT16, "status", 1);
    set(2, B::TYPE_STR, "error", 1);
    set(3, B::TYPE_VOID, "tail", 0);
    set(4, B::TYPE_UINT16, "program", 1);
    set(5, B::TYPE_UINT16, "binning", 1);
    set(8, B::TYPE_UINT8, "slices", 1);
    set(11, B::TYPE_UINT16, "ceph_filmsize", 1);
    set(12, B::TYPE_UINT16, "jawsize", 1);
    set(13, B::TYPE_UINT16, "jawgeom", 1);
    set(14, B::TYPE_UINT16, "pan_segments_mask", 2);
    set(15, B::TYPE_UINT16, "patient_size", 1);
    set(16, B::TYPE_UINT16, "tmj_angle_left", 1);
    set(17, B::TYPE_UINT16, "tmj_pos_left", 1);
    set(18, B::TYPE_UINT8, "slice_size", 1);
    set(19, B::TYPE_UINT8, "slice_jaw", 1);
    set(20, B::TYPE_UINT8, "slice_side", 1);
    set(21, B::TYPE_UINT16, "slice_target", 1);
    set(22, B::TYPE_FLOAT, "slice_layermm", 1);
    set(23, B::TYPE_FLOAT, "slice_distance", 1);
    set(24, B::TYPE_UINT16, "slice_number", 1);
    set(25, B::TYPE_FLOAT, "slice_x", 1);
    set(26, B::TYPE_FLOAT, "slice_y", 1);
    set(27, B::TYPE_UINT16, "slice_angle", 1);
    set(28, B::TYPE_UINT16, "ceph_sizes", 4);
    set(29, B::TYPE_UINT16, "kv10", 1);
    set(30, B::TYPE_UINT16, "ma10", 1);
    set(31, B::TYPE_UINT16, "exptime", 1);
    set(32, B::TYPE_STR, "serialnumber", 1);
    set(35, B::TYPE_UINT16, "magnification", 1);
    set(37, B::TYPE_UINT16, "tmj_angle_right", 1);
    set(38, B::TYPE_UINT16, "tmj_pos_right", 1);
    set(43, B::TYPE_UINT8, "transtomo", 1);
    set(44, B::TYPE_UINT8, "orvex_swversion", 4);
    set(45, B::TYPE_BIN, "program_mainname_unicode16", 1);
    set(46, B::TYPE_BIN, "program_subname_unicode16", 1);
    set(48, B::TYPE_FLOAT, "DAP", 1);
    set(49, B::TYPE_INT16, "pan_layer_pos", 1);
    set(53, B::TYPE_UINT16, "auto_focus_exp", 1);
    set(54, BinMsg::TYPE_SENSITIVITY, "sensitivity", 1);
    set(55, B::TYPE_FLOAT, "mas", 1);
    set(77, B::TYPE_UINT16, "ceph_orientation", 1);
    set(85, B::TYPE_UINT16, "pulsed_hovland_wide_beam", 1);
    set(86, B::TYPE_FLOAT, "pulsed_hovland_image_width", 1);
    set(87, B::TYPE_UINT16, "pulsed_hovland_segm_cnt", 1);
    set(88, B::TYPE_UINT16, "pulsed_hovland_segm_frames", 1);
    set(89, B::TYPE_UINT32, "pulsed_orvex_uid", 1);
    set(90, B::TYPE_STR, "blog", 1);
    set(91, B::TYPE_UINT16, "uld_active", 1);
    set(93, B::TYPE_UINT16, "orvex_packet_3d_diameter_mm", 1);
    set(94, B::TYPE_UINT16, "orvex_packet_3d_height_mm", 1);
    set(95, B::TYPE_UINT8, "panoramic_system", 1);
    set(96, B::TYPE_UINT8, "pulsed_hovland_xrayon", 1);
    set(97, B::TYPE_UINT16, "hovland_segment_start_frame", 1);
    set(98, B::TYPE_UINT16, "hovland_segment_end_frame", 1);
    set(255, B::TYPE_UINT16, "chasis_type", 1);

    // These ids have a name but no argument layout. They still get a real id through set(), so
    // isValidMsgId() accepts them and msgName() returns the name, while the type stays undefined
    // and the count 0.
    static const struct {
        int id;
        const char* name;
    } undef[] = {
        {6, "ycliplo"}, {7, "ycliphi"}, {9, "ccdcount"}, {10, "abort"}, {33, "badlines"}, {34, "beamcheck"},
        {36, "preview_image"}, {39, "echo"}, {40, "previewdata"}, {41, "preview_reset"},
        {42, "exposure_finished"}, {47, "start_calibrating"}, {50, "3d_target"}, {51, "3d_xpos"},
        {52, "3d_ypos"}, {56, "ctdi"}, {57, "ccd_type"}, {58, "eq"}, {59, "total_volume_count"},
        {60, "current_volume_index"}, {61, "3d_dose_mode"}, {62, "collimation"}, {63, "3d_frames"},
        {64, "3d_mAs_profile"}, {65, "3d_mAs_spread"}, {66, "3d_mAs_start"}, {67, "3d_mAs_max"},
        {68, "3d_mAs_min"}, {69, "3d_cbct_synch_perioid"}, {70, "3d_total_angle"}, {71, "face_scan"},
        {72, "something"}, {73, "angle_error"}, {74, "O3DzPos"}, {75, "3d_flat_field_cal_loops"},
        {76, "offset_angle"}, {78, "vd_profile"}, {79, "xrayon_profile_indexes"}, {80, "xrayon_profile"},
        {81, "dt_profile"}, {82, "pulsed_hovland_x"}, {83, "pulsed_hovland_y"}, {84, "pulsed_hovland_a"},
    };
    for (const auto& u : undef)
        set(u.id, B::TYPE_UNDEF, u.name, 0);
}

// There is no range check, so callers must pass ids from 0 to SIZE - 1. The name pointer is stored
// without copying the text and must outlive the table, as string literals do. A second call for
// the same id replaces the first entry.
void Packets::set(int id, int type, const char* name, int cnt)
{
    m_p[id].id = id;
    m_p[id].argType = type;
    m_p[id].name = name;
    m_p[id].argCnt = cnt;
}

// The reference points into the table itself and stays valid as long as the table does.
const Packet& Packets::operator[](int i) const
{
    if (i < 0 || i >= SIZE)
        throw VH_EXCEPTION("Too high idx: %d.", i);
    return m_p[i];
}

namespace {
const Packets sPackets;
} // namespace

const Packets& packets() { return sPackets; }

// The range test has to come first, because operator[] throws for ids outside the table instead of
// reporting them as unknown.
bool BinMsg::isValidMsgId(int id) const { return id >= 0 && id < Packets::SIZE && sPackets[id].id != Packets::NO_PACKET; }

// Never returns null: an id outside the table gives the fixed text, a known id its name, and an
// unlisted one its three digits, so id 92 reads "092".
const char* BinMsg::msgName() const
{
    const int id = msgId();
    if (id >= Packets::SIZE || id < 0)
        return TOO_HIGH;
    return isValidMsgId(id) ? sPackets[id].name : sPackets[id].idx;
}

const char* BinMsg::msgIndex() const
{
    const int id = msgId();
    return (id >= Packets::SIZE || id < 0) ? TOO_HIGH : sPackets[id].idx;
}

// -1 marks an unknown id and so differs from 0, which a known record without arguments has, such
// as id 3.
int BinMsg::argCnt() const { return isValidMsgId(msgId()) ? sPackets[msgId()].argCnt : -1; }

int BinMsg::argType() const { return isValidMsgId(msgId()) ? sPackets[msgId()].argType : TYPE_UNDEF; }

// 16 bytes are the four 4-byte fields of Sensitivity: two integers and two floats.
int BinMsg::argTypeSize() const { return argType() == TYPE_SENSITIVITY ? 16 : BinMsgBase::argTypeSize(); }

const char* BinMsg::argTypeName() const
{
    return argType() == TYPE_SENSITIVITY ? "sensitivity" : BinMsgBase::argTypeName();
}

void BinMsg::argStr(std::ostream& os, unsigned long idx) const
{
    const int cnt = argCnt();
    // A count of -1 is raised to 0 before the cast, since as an unsigned number it would be huge
    // and let every index pass. Index 0 is always let through, so records without arguments and
    // unknown ids still reach the printing code below. With a count of 4, indexes 0 to 3 pass and
    // 4 is reported as invalid.
    if (idx != 0 && idx >= static_cast<unsigned long>(cnt < 0 ? 0 : cnt)) {
        os << "Invalid idx: " << idx;
        return;
    }
    if (argType() == TYPE_SENSITIVITY) {
        // The payload starts right after the header. With no buffer, or one shorter than the
        // header, both pointers become null, so no pointer is formed beyond the data.
        const char* b = (buf() && bufLen() >= HEADER_SIZE) ? buf() + HEADER_SIZE : nullptr;
        const char* e = b ? buf() + bufLen() : nullptr;
        Codec<Sensitivity>::print(os, b, e, idx);
        return;
    }
    BinMsgBase::argStr(os, idx);
}

std::ostream& operator<<(std::ostream& os, const BinMsg::Sensitivity& s)
{
    return os << "signal: " << s.signal << "dose: " << s.dose << "signalC: " << s.signalC << "doseC: " << s.doseC;
}

} // namespace vexil::xray::orvex

namespace vexil::utils {

vexil::xray::orvex::BinMsg::Sensitivity
BinMsgBase::Codec<vexil::xray::orvex::BinMsg::Sensitivity>::decode(const char* begin, const char* end,
                                                                    unsigned long idx)
{
    // The index counts whole 16-byte records. Within the record the last argument of each decode
    // counts 4-byte values, so the order here must match the order of the fields on the wire.
    const char* p = binmsg::element<16>(begin, end, idx);
    vexil::xray::orvex::BinMsg::Sensitivity s;
    s.signal = Codec<int>::decode(p, p + 16, 0);
    s.dose = Codec<float>::decode(p, p + 16, 1);
    s.signalC = Codec<int>::decode(p, p + 16, 2);
    s.doseC = Codec<float>::decode(p, p + 16, 3);
    return s;
}

void BinMsgBase::Codec<vexil::xray::orvex::BinMsg::Sensitivity>::print(std::ostream& os, const char* begin,
                                                                       const char* end, unsigned long idx)
{
    os << decode(begin, end, idx);
}

} // namespace vexil::utils
