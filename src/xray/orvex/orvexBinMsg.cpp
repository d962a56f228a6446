#include "xray/orvex/orvexBinMsg.h"

#include "core/LogFile.h"
#include "utils/binMsgBase.h"
#include "utils/strings.h"
#include "xray/orvex/sessionInfo.h"

#include <cstdio>
#include <vector>

namespace vexil::xray::orvex {

namespace {

using vexil::utils::BinMsgSimple;

enum RxKind { RX_NONE = 0, RX_END = 1, RX_U8 = 2, RX_U16 = 3, RX_FLOAT = 4, RX_4U8 = 5, RX_4U16 = 6, RX_TEXT = 7,
              RX_UTF16 = 9 };

struct RxPacket {
    int id;
    int kind;
    const char* name;
};

constexpr int RX_COUNT = 78;

const RxPacket packets[RX_COUNT] = {
    {0, 3, "burst"}, {1, 3, "status"}, {2, 7, "error"}, {3, 1, "tail"}, {4, 3, "program"}, {5, 0, "binning"},
    {6, 0, "ycliplo"}, {7, 0, "ycliphi"}, {8, 0, "slices"}, {9, 0, "ccdcount"}, {10, 0, "abort"},
    {11, 0, "ceph_filmsize"}, {12, 3, "jawsize"}, {13, 3, "jawgeom"}, {14, 0, "pan_segments_mask"},
    {15, 3, "patient_size"}, {16, 3, "tmj_angle_left"}, {17, 3, "tmj_pos_left"}, {18, 0, "slice_size"},
    {19, 0, "slice_jaw"}, {20, 0, "slice_side"}, {21, 0, "slice_target"}, {22, 0, "slice_layermm"},
    {23, 0, "slice_distance"}, {24, 0, "slice_number"}, {25, 0, "slice_x"}, {26, 0, "slice_y"},
    {27, 0, "slice_angle"}, {28, 6, "ceph_sizes"}, {29, 3, "kv10"}, {30, 3, "ma10"}, {31, 3, "exptime"},
    {32, 0, "serialnumber"}, {33, 0, "badlines"}, {34, 0, "beamcheck"}, {35, 3, "magnification"},
    {36, 0, "preview_image"}, {37, 3, "tmj_angle_right"}, {38, 3, "tmj_pos_right"}, {39, 0, "echo"},
    {40, 0, "previewdata"}, {41, 0, "preview_reset"}, {42, 0, "exposure_finished"}, {43, 0, "transtomo"},
    {44, 5, "orvex_swversion"}, {45, 9, "program_mainname_unicode16"}, {46, 9, "program_subname_unicode16"},
    {47, 0, "start_calibrating"}, {48, 4, "DAP"}, {49, 0, "pan_layer_pos"}, {50, 0, "3d_target"},
    {51, 0, "3d_xpos"}, {52, 0, "3d_ypos"}, {53, 0, "auto_focus_exp"}, {54, 0, "sensitivity"}, {55, 4, "mas"},
    {56, 0, "ctdi"}, {57, 0, "ccd_type"}, {58, 0, "eq"},
    {999, 0, "dummy"}, {999, 0, "dummy"}, {999, 0, "dummy"}, {999, 0, "dummy"}, {999, 0, "dummy"},
    {999, 0, "dummy"}, {999, 0, "dummy"}, {999, 0, "dummy"}, {999, 0, "dummy"}, {999, 0, "dummy"},
    {999, 0, "dummy"}, {999, 0, "dummy"}, {999, 0, "dummy"}, {999, 0, "dummy"}, {999, 0, "dummy"},
    {999, 0, "dummy"}, {999, 0, "dummy"}, {999, 0, "dummy"},
    {77, 3, "ceph_orientation"},
};

// Bytes a receive kind reads from the payload start.
int valueSize(int kind)
{
    switch (kind) {
    case RX_U8: return 1;
    case RX_U16: return 2;
    case RX_FLOAT: return 4;
    case RX_4U8: return 4;
    case RX_4U16: return 8;
    default: return 0;
    }
}

int jawCode(int v) { return v == 0 ? 2 : (v == 2 ? 1 : 0); }

std::wstring readUtf16(const std::string& rx, std::size_t start, std::size_t n)
{
    std::wstring out;
    // Whole code units only: an odd last byte belongs to no unit.
    for (std::size_t off = 0; off + 1 < n && off < 256; off += 2) {
        const unsigned hi = static_cast<unsigned char>(rx[start + off]);
        const unsigned lo = static_cast<unsigned char>(rx[start + off + 1]);
        out += static_cast<wchar_t>(hi * 256 + lo);
    }
    return out;
}

} // namespace

int OrvexBinMsg::parseMetadataRx(const std::string& rx, SessionInfo& info)
{
    const std::size_t len = rx.size();
    std::size_t pos = 0;
    while (pos + 2 < len) {
        const int id = static_cast<unsigned char>(rx[pos]);
        const int cmdLen = BinMsgSimple::decodeVal<unsigned short>(rx, static_cast<int>(pos + 1));
        const std::size_t n = cmdLen > 3 ? static_cast<std::size_t>(cmdLen - 3) : 0;
        const std::size_t next = pos + 3 + n;
        if (next > len) {
            VLOG(LS_NOTE, "Cannot parse, rx ends too soon. cmdid: %d, cmdlen:%d, pos: %d, rxlen: %d.", id, cmdLen,
                 static_cast<int>(pos + 3), static_cast<int>(len));
            return -1;
        }
        if (id >= RX_COUNT) {
            VLOG(LS_NOTE, "Unexpected cmdid: %d, skipped.", id);
            pos = next;
            continue;
        }
        const RxPacket& e = packets[id];
        if (e.id != id) {
            VLOG(LS_ERR, "cmdid mismatch: %d vs %d.", id, e.id);
            return -1;
        }
        // A value longer than its record would be read from the next record.
        if (static_cast<std::size_t>(valueSize(e.kind)) > n) {
            VLOG(LS_NOTE, "Record too short for its value. cmdid: %d, cmdlen:%d, pos: %d.", id, cmdLen,
                 static_cast<int>(pos));
            return -1;
        }
        const int at = static_cast<int>(pos + 3);
        int v = 0;
        float f = 0.0f;
        std::vector<unsigned char> b4;
        std::vector<unsigned short> u4;
        switch (e.kind) {
        case RX_U8: v = BinMsgSimple::decodeVal<unsigned char>(rx, at); break;
        case RX_U16: v = BinMsgSimple::decodeVal<unsigned short>(rx, at); break;
        case RX_FLOAT: f = BinMsgSimple::decodeVal<float>(rx, at); break;
        case RX_4U8: b4 = BinMsgSimple::decodeArr<unsigned char>(rx, at); break;
        case RX_4U16: u4 = BinMsgSimple::decodeArr<unsigned short>(rx, at); break;
        default: break;
        }

        switch (id) {
        case 3:
            VLOG(LS_INFO, "tail.");
            return static_cast<int>(next);
        case 4:
            info.prog = v;
            VLOG(LS_INFO, "prog: %d.", info.prog);
            break;
        case 12:
            info.jawSize = jawCode(v);
            VLOG(LS_INFO, "jawsize: %d. (%d)", info.jawSize, v);
            break;
        case 13:
            info.jawGeom = jawCode(v);
            VLOG(LS_INFO, "jawGeom: %d. (%d)", info.jawGeom, v);
            break;
        case 15:
            info.patientSize = v;
            VLOG(LS_INFO, "Patient size %d.", v);
            break;
        case 28:
            info.cephAreaMm.x(u4[0]).y(u4[2]);
            info.cephAreaMm.setW(u4[1]);
            info.cephAreaMm.setH(u4[3]);
            VLOG(LS_INFO, "cephAreaMm: %s.", info.cephAreaMm.toStr().c_str());
            break;
        case 29:
            info.kV = v / 10.0;
            VLOG(LS_INFO, "kV: %.1f.", info.kV);
            break;
        case 30:
            info.mA = v / 10.0;
            VLOG(LS_INFO, "mA: %.1f.", info.mA);
            break;
        case 31:
            info.expTimeMs = v;
            VLOG(LS_INFO, "expTime: %d.", v);
            break;
        case 35:
            info.magnification = v;
            VLOG(LS_INFO, "Magnification %d.", v);
            break;
        case 44: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%d.%d.%d.%d%s", b4[0] & 0x7F, b4[1], b4[2], b4[3],
                          (b4[0] & 0x80) ? ".d" : "");
            info.swVer = buf;
            VLOG(LS_INFO, "Orvexsw: %s", buf);
            break;
        }
        case 45:
            info.progMainName = readUtf16(rx, pos + 3, n);
            VLOG(LS_INFO, "Mainname: %s", vexil::utils::makePrintableStr(info.progMainName).c_str());
            break;
        case 46:
            info.progSubName = readUtf16(rx, pos + 3, n);
            VLOG(LS_INFO, "Subname: %s", vexil::utils::makePrintableStr(info.progSubName).c_str());
            break;
        case 48:
            info.dap = static_cast<double>(f);
            VLOG(LS_INFO, "DAP: %f", info.dap);
            break;
        case 55:
            info.mas = static_cast<double>(f);
            VLOG(LS_INFO, "mAs: %f", info.mas);
            break;
        case 56: VLOG(LS_INFO, "ctdi"); break;
        case 77:
            switch (v) {
            case 0: case 1: case 2: case 3: case 32: case 33: case 48: case 50: case 51:
                info.cephOrientation = v;
                break;
            default: VLOG(LS_WARN, "Unexpected orientation value: %d.", v);
            }
            VLOG(LS_INFO, "ceph orientation: %d.", info.cephOrientation);
            break;
        default: VLOG(LS_NOTE, "Unexpected cmd: %d, arglen: %d.", id, static_cast<int>(n)); break;
        }
        pos = next;
    }
    VLOG(LS_NOTE, "Data ended before tail.");
    return -2;
}

} // namespace vexil::xray::orvex
