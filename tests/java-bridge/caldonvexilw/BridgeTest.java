package caldonvexilw;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;

// The bridge's marshalling against the recording stand-in of libVexil (tests/java-bridge/fakeVexil.cpp):
// what each native passes to its C function, and what comes back into the host's arrays and results.
// Prints "N passed, M failed"; exit status 1 on a failure.
public class BridgeTest {
    static int passed = 0;
    static int failed = 0;
    static Path recordFile;
    static int seen = 0;

    static void check(boolean ok, String what) {
        if (ok) {
            passed++;
        } else {
            failed++;
            System.out.println("FAILED: " + what);
        }
    }

    static void eq(Object got, Object want, String what) {
        check(want == null ? got == null : want.equals(got), what + ": got " + got + ", want " + want);
    }

    // The C calls recorded since the last look.
    static List<String> calls() throws Exception {
        List<String> all = Files.exists(recordFile) ? Files.readAllLines(recordFile, StandardCharsets.UTF_8) : List.of();
        List<String> fresh = all.subList(seen, all.size());
        seen = all.size();
        return fresh;
    }

    static void calls(String what, String... want) throws Exception {
        eq(calls(), Arrays.asList(want), what + " calls");
    }

    public static void main(String[] args) throws Exception {
        recordFile = Paths.get(System.getenv("VEXIL_FAKE_RECORD"));

        // Initialize: the version comes back; the patient flag follows only a successful start.
        short[] ver = {0};
        eq(VexilWrapper.Initialize(ver), 1, "Initialize");
        eq(ver[0], (short) 580, "legacy version");
        calls("Initialize", "VEXIL_initialize", "VEXIL_patient_selected 1");
        VexilWrapper.SetDParam(-1, 101);
        eq(VexilWrapper.Initialize(ver), 101, "failing Initialize");
        calls("failing Initialize", "VEXIL_initialize");

        // Arrays that are null or too short never reach the C function.
        eq(VexilWrapper.Initialize(null), 39, "Initialize(null)");
        eq(VexilWrapper.Initialize(new short[0]), 39, "Initialize(short[0])");
        eq(VexilWrapper.InquireDevices(0, new short[1], new short[0], new short[1]), 39, "short InquireDevices");
        eq(VexilWrapper.InquireImage(0, 0, 1, new short[1], new short[1], null, new short[1], new short[1]), 39,
           "InquireImage(null)");
        eq(VexilWrapper.Hovland_min_max_layers(new int[1], null), 39, "min_max(null)");
        eq(VexilWrapper.Save_Image_Slice(null, new short[1], 1, 0, new int[1]), 39, "Save_Image_Slice(null)");
        eq(VexilWrapper.GetAFStatus(new int[0]), 39, "GetAFStatus(int[0])");
        eq(VexilWrapper.GetVersion(1, new int[1], new int[1], new int[1], new int[1], null), 39, "GetVersion(null)");
        eq(VexilWrapper.GetTopographyInfo(null, new int[1]), 39, "GetTopographyInfo(null)");
        eq(VexilWrapper.GetTopography(new double[5], 3, 2), 39, "GetTopography(double[5], 3, 2)");
        eq(VexilWrapper.GetTopography(new double[6], -3, -2), 39, "GetTopography negative size");
        eq(VexilWrapper.GetDeviceStatus(null), 39, "GetDeviceStatus(null)");
        eq(VexilWrapper.SaveImage(null, 1), 39, "SaveImage(null)");
        eq(VexilWrapper.ReprocessImage("in_QUARN.tif", null, 1), 39, "ReprocessImage(null)");
        eq(VexilWrapper.GetImage(new byte[4 * 3 * 2 - 1], 16, 1, 0, (short) 0, (short) 4, (short) 3), 39,
           "GetImage one byte short at 16 bits");
        eq(VexilWrapper.GetImage(new byte[4 * 3 - 1], 8, 1, 0, (short) 0, (short) 4, (short) 3), 39,
           "GetImage one byte short at 8 bits");
        eq(VexilWrapper.GetImage(null, 8, 1, 0, (short) 0, (short) 0, (short) 0), 39, "GetImage(null)");
        eq(VexilWrapper.GetImage(new byte[8], 8, 1, 0, (short) 0, (short) -4, (short) -2), 39,
           "GetImage negative size");
        eq(VexilWrapper.GetDParam(108, new double[0]), 39, "GetDParam(double[0])");
        eq(VexilWrapper.SetSParam(60001, null), 39, "SetSParam(null)");
        eq(VexilWrapper.ExposureDone(null), 39, "ExposureDone(null)");
        eq(VexilWrapper.setPatientName(null, new byte[1]), 39, "setPatientName(null)");
        short[] code = {0};
        eq(VexilWrapper.GetErrorString(1, null), null, "GetErrorString(null)");
        eq(VexilWrapper.GetString(5, null, code), null, "GetString(null)");
        eq(code[0], (short) 39, "GetString(null) code");
        eq(VexilWrapper.GetSParam(5, new short[0]), "\u0000", "GetSParam(short[0])");
        code[0] = 0;
        eq(VexilWrapper.pn(1, null, code).length, 0, "pn(null)");
        eq(code[0], (short) 39, "pn(null) code");
        calls("refused arguments");

        // Discovery, selection and capture.
        short[] t = {0}, hw = {0}, sw = {0};
        eq(VexilWrapper.InquireDevices(2, t, hw, sw), 1, "InquireDevices");
        eq(Arrays.asList(t[0], hw[0], sw[0]), Arrays.asList((short) 1, (short) 2, (short) 3), "device");
        short[] w = {0}, h = {0}, xr = {0}, yr = {0}, bpp = {0};
        eq(VexilWrapper.InquireImage(3, 1, 0, w, h, xr, yr, bpp), 1, "InquireImage");
        eq(Arrays.asList(w[0], h[0], xr[0], yr[0], bpp[0]),
           Arrays.asList((short) 2176, (short) 1792, (short) 139, (short) 140, (short) 16), "image");
        eq(VexilWrapper.SelectDevice(2), 1, "SelectDevice");
        eq(VexilWrapper.SetDevResolution(3), 1, "SetDevResolution");
        eq(VexilWrapper.InitGrabbing(), 1, "InitGrabbing");
        short[] status = {0};
        eq(VexilWrapper.GetDeviceStatus(status), 8, "GetDeviceStatus");
        eq(status[0], (short) 1234, "status word");
        eq(VexilWrapper.ExposureEnabled(1), 1, "ExposureEnabled");
        short[] done = {0};
        eq(VexilWrapper.ExposureDone(done), 1, "ExposureDone");
        eq(done[0], (short) 1, "done");
        byte[] img = new byte[4 * 3 * 2];
        eq(VexilWrapper.GetImage(img, 16, 1, 2, (short) 5, (short) 4, (short) 3), 1, "GetImage");
        boolean same = true;
        for (int i = 0; i < img.length; i++)
            same &= img[i] == (byte) (i * 7 + 16);
        check(same, "GetImage pixels copied back");
        eq(VexilWrapper.FinishGrabbing(), 1, "FinishGrabbing");
        eq(VexilWrapper.SaveImage("out/a\u00e9.tif", 4), 1, "SaveImage");
        eq(VexilWrapper.ReprocessImage("in_QUARN.tif", "out.tif", 2), 1, "ReprocessImage");
        calls("capture", "VEXIL_inquire_devices 2 name=", "VEXIL_inquire_image 3 1 0", "VEXIL_select_device 2",
              "VEXIL_set_Dparam 108 3", "VEXIL_init_grabbing 1", "VEXIL_get_device_status",
              "VEXIL_exposure_enabled 1", "VEXIL_exposure_done", "VEXIL_get_image 16 1 2 5 4 3",
              "VEXIL_finish_grabbing", "VEXIL_save_image out/a\u00e9.tif 4",
              "VEXIL_reprocess_image in_QUARN.tif out.tif 2");

        // A failed GetImage leaves the host's array as it was.
        byte[] kept = new byte[4 * 3];
        Arrays.fill(kept, (byte) 0x5A);
        VexilWrapper.SetDParam(-1, 24);
        eq(VexilWrapper.GetImage(kept, 8, 1, 0, (short) 0, (short) 4, (short) 3), 24, "failing GetImage");
        boolean untouched = true;
        for (byte b : kept)
            untouched &= b == (byte) 0x5A;
        check(untouched, "a failed GetImage leaves the array as it was");
        calls("failing GetImage", "VEXIL_get_image 8 1 0 0 4 3");

        // Regions reaching past the stand-in's 2176 x 1792 image: the C function writes the pixels inside
        // it only, and the array keeps its bytes elsewhere, also right after a whole frame of the same size
        // in this thread. {depth, x, y}, 4 x 3 pixels each.
        int[][] regions = {{16, 2174, 1790}, {8, -1, -2}, {16, 3000, 0}};
        for (int[] r : regions) {
            String what = "GetImage at (" + r[1] + ", " + r[2] + ") of " + r[0] + " bits";
            int px = r[0] <= 8 ? 1 : 2;
            byte[] whole = new byte[4 * 3 * px];
            eq(VexilWrapper.GetImage(whole, r[0], 1, 0, (short) 0, (short) 4, (short) 3), 1, what + ": the frame before");
            byte[] part = new byte[whole.length];
            Arrays.fill(part, (byte) 0x5A);
            eq(VexilWrapper.GetImage(part, r[0], 1, r[1], (short) r[2], (short) 4, (short) 3), 1, what);
            boolean right = true;
            for (int i = 0; i < part.length; i++) {
                int ix = r[1] + i / px % 4;
                int iy = r[2] + i / px / 4;
                boolean inside = ix >= 0 && ix < 2176 && iy >= 0 && iy < 1792;
                right &= part[i] == (inside ? (byte) (i * 7 + r[0]) : (byte) 0x5A);
            }
            check(right, what + ": the image's pixels written, the array's other bytes as they were");
        }
        calls();

        // GetImage's native buffer: it holds no more than the last frame, and selecting a device or Exit
        // gives it back. 32 MiB frames, so that the rest of the JVM's malloc traffic does not matter.
        byte[] big = new byte[4096 * 4096 * 2];
        long frame = big.length;
        long before = TestHeap.mallocInUse();
        eq(VexilWrapper.GetImage(big, 16, 1, 0, (short) 0, (short) 4096, (short) 4096), 1, "GetImage of 32 MiB");
        long held = TestHeap.mallocInUse();
        check(held - before > frame * 3 / 4, "the frame's buffer is held: " + (held - before) + " bytes");
        eq(VexilWrapper.GetImage(new byte[4 * 3 * 2], 16, 1, 0, (short) 0, (short) 4, (short) 3), 1, "small GetImage");
        long after = TestHeap.mallocInUse();
        check(held - after > frame * 3 / 4, "a smaller frame drops the larger one's buffer: " + (held - after) + " bytes");
        for (String how : new String[] {"SelectDevice", "Exit"}) {
            eq(VexilWrapper.GetImage(big, 16, 1, 0, (short) 0, (short) 4096, (short) 4096), 1, "GetImage before " + how);
            held = TestHeap.mallocInUse();
            eq(how.equals("Exit") ? VexilWrapper.Exit() : VexilWrapper.SelectDevice(2), 1, how);
            after = TestHeap.mallocInUse();
            check(held - after > frame * 3 / 4, how + " gives the frame's buffer back: " + (held - after) + " bytes");
        }
        calls();

        // Layer stacks.
        int[] lo = {0}, hi = {0};
        eq(VexilWrapper.Hovland_min_max_layers(lo, hi), 1, "min_max");
        eq(Arrays.asList(lo[0], hi[0]), Arrays.asList(-3, 4), "layer range");
        eq(VexilWrapper.Hovland_layer(-2), 1, "Hovland_layer");
        eq(VexilWrapper.Hovland_done(), 1, "Hovland_done");
        short[] second = {5};
        int[] first = {11};
        eq(VexilWrapper.Save_Image_Slice("s.tif", second, 2, 7, first), 1, "Save_Image_Slice");
        eq(Arrays.asList((int) second[0], first[0]), Arrays.asList(6, 70000), "slice outputs");
        int[] af = {0};
        eq(VexilWrapper.GetAFStatus(af), 1, "GetAFStatus");
        eq(af[0], 3, "AF status");
        eq(VexilWrapper.GetAFImage(), 1, "GetAFImage");
        int[] tw = {0}, th = {0};
        eq(VexilWrapper.GetTopographyInfo(tw, th), 1, "GetTopographyInfo");
        double[] topo = new double[tw[0] * th[0]];
        eq(VexilWrapper.GetTopography(topo, tw[0], th[0]), 1, "GetTopography");
        eq(topo[5], 2.5, "topography copied back");
        calls("layers", "VEXIL_Hovland_min_max_layers", "VEXIL_Hovland_layer -2", "VEXIL_Hovland_done",
              "VEXIL_save_image_slice s.tif 5 2 7 11", "VEXIL_Hovland_getAFStatus", "VEXIL_Hovland_getAFImage",
              "VEXIL_Hovland_getTopographyInfo", "VEXIL_Hovland_getTopography 3 2");

        // Texts: 250 characters offered, failures as the host expects them.
        short[] rc = {0};
        eq(VexilWrapper.GetErrorString(1, rc), "OK", "GetErrorString(1)");
        eq(rc[0], (short) 1, "GetErrorString(1) code");
        eq(VexilWrapper.GetErrorString(12345, rc), null, "GetErrorString unknown");
        eq(rc[0], (short) 100, "GetErrorString unknown code");
        int[] value = {-1};
        eq(VexilWrapper.GetString(5, value, rc), "/data/Images/", "GetString");
        eq(Arrays.asList((int) rc[0], value[0]), Arrays.asList(1, 42), "GetString code and value");
        value[0] = -1;
        eq(VexilWrapper.GetString(6, value, rc), null, "GetString none");
        eq(Arrays.asList((int) rc[0], value[0]), Arrays.asList(43, -1), "GetString none: value untouched");
        eq(VexilWrapper.GetSParam(5, rc), "Ab\u00e9\u20ac\uf600", "GetSParam narrowed to 16 bits");
        eq(rc[0], (short) 1, "GetSParam code");
        String none = VexilWrapper.GetSParam(9, rc);
        eq(none, "\u0000", "GetSParam failure is one U+0000");
        eq(rc[0], (short) 36, "GetSParam failure code");
        eq(VexilWrapper.SetSParam(60001, "H\u00e9\u20ac"), 1, "SetSParam");
        double[] d = {0};
        eq(VexilWrapper.GetDParam(108, d), 1, "GetDParam");
        eq(d[0], 66.5, "GetDParam value");
        eq(VexilWrapper.GetMaxParam(), 1429L, "GetMaxParam");
        eq(VexilWrapper.GetParamType(108), 1, "GetParamType");
        eq(VexilWrapper.GetParamType(1), -2, "GetParamType sign-extended");
        calls("texts", "VEXIL_get_error_string 1 250", "VEXIL_get_error_string 12345 250", "VEXIL_get_string 5 250",
              "VEXIL_get_string 6 250", "VEXIL_get_Sparam 5 250", "VEXIL_get_Sparam 9 250",
              "VEXIL_set_Sparam 60001 3 48 e9 20ac nul", "VEXIL_get_Dparam 108");

        // Versions: element 0 of every array written, the fifth stays 0.
        int[] a = {-5}, b = {-5}, c = {-5}, e = {-5}, f = {-5};
        eq(VexilWrapper.GetVersion(1, a, b, c, e, f), 1, "GetVersion(1)");
        eq(Arrays.asList(a[0], b[0], c[0], e[0], f[0]), Arrays.asList(5, 8, 0, 862, 0), "version");
        eq(VexilWrapper.GetVersion(77, a, b, c, e, f), 39, "GetVersion unknown");
        eq(Arrays.asList(a[0], b[0], c[0], e[0], f[0]), Arrays.asList(0, 0, 0, 0, 0), "unknown version zeroes");

        // Patient data.
        rc[0] = 0;
        byte[] hex = VexilWrapper.pn(1, "abc".getBytes(StandardCharsets.US_ASCII), rc);
        eq(new String(hex, StandardCharsets.US_ASCII), "616263", "pn");
        eq(rc[0], (short) 1, "pn code");
        eq(Arrays.toString(VexilWrapper.pn(1, new byte[0], rc)), Arrays.toString(new byte[10]), "pn of nothing");
        eq(rc[0], (short) 100, "pn of nothing code");
        eq(VexilWrapper.pn(2, "ab".getBytes(StandardCharsets.US_ASCII), rc).length, 14, "pn other mode");
        eq(rc[0], (short) 43, "pn other mode code");
        eq(VexilWrapper.setPatientName("Doe".getBytes(StandardCharsets.US_ASCII),
                                       "12".getBytes(StandardCharsets.US_ASCII)), 1, "setPatientName");
        eq(VexilWrapper.resetPatientName(), 1, "resetPatientName");
        eq(VexilWrapper.Exit(), 1, "Exit");
        calls("patient", "VEXILVH_get_version 1", "VEXILVH_get_version 77", "VEXIL_pn 1 3 16", "VEXIL_pn 1 0 10",
              "VEXIL_pn 2 2 14", "VEXIL_set_patient_name Doe 3 12 2", "VEXIL_reset_patient_name", "VEXIL_exit");

        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }
}
