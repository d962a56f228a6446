package caldonvexilw;

import java.io.File;
import java.util.ArrayList;
import java.util.List;

// A host's capture through the bridge and the real libVexil on the flat-panel demo of a data root made
// by makeDemoRoot: start, inquiry, selection, capture polled to its end, image, save, exit.
// Argument: the data root. Prints "N passed, M failed"; exit status 1 on a failure.
public class DemoCaptureTest {
    static int passed = 0;
    static int failed = 0;

    static void eq(Object got, Object want, String what) {
        if (want.equals(got)) {
            passed++;
        } else {
            failed++;
            System.out.println("FAILED: " + what + ": got " + got + ", want " + want);
        }
    }

    public static void main(String[] args) throws Exception {
        String root = args[0];
        eq(TestRoot.initialize(root, root + "/Config"), 1, "data root");
        short[] ver = {0};
        eq(VexilWrapper.Initialize(ver), 1, "Initialize");
        check(ver[0] > 0, "legacy version " + ver[0]);

        short[] type = {0}, hw = {0}, sw = {0};
        eq(VexilWrapper.InquireDevices(0, type, hw, sw), 1, "InquireDevices(0)");
        eq(VexilWrapper.InquireDevices(1, type, hw, sw), 1, "InquireDevices(1)");
        eq(type[0], (short) 2, "the ceph factory's demo");
        eq(VexilWrapper.SelectDevice(1), 1, "SelectDevice");

        short[] w = {0}, h = {0}, xr = {0}, yr = {0}, bpp = {0};
        eq(VexilWrapper.InquireImage(0, 0, 1, w, h, xr, yr, bpp), 1, "InquireImage");
        eq(bpp[0], (short) 16, "bits per pixel");

        eq(VexilWrapper.InitGrabbing(), 1, "InitGrabbing");
        List<Integer> seen = new ArrayList<>();
        short[] progress = {0};
        long t0 = System.nanoTime();
        int rc = 0;
        while ((System.nanoTime() - t0) < 10_000_000_000L) {
            rc = VexilWrapper.GetDeviceStatus(progress);
            if (seen.isEmpty() || seen.get(seen.size() - 1) != rc)
                seen.add(rc);
            if (rc == 1)
                break;
            Thread.sleep(5);
        }
        long ms = (System.nanoTime() - t0) / 1_000_000;
        System.out.println("status " + seen + " within " + ms + " ms");
        eq(seen.toString(), "[7, 8, 1]", "status sequence");
        check(ms < 6000, "capture ended after " + ms + " ms");
        eq(VexilWrapper.FinishGrabbing(), 1, "FinishGrabbing");

        byte[] image = new byte[w[0] * h[0] * 2];
        eq(VexilWrapper.GetImage(image, 16, 1, 0, (short) 0, w[0], h[0]), 1, "GetImage");
        boolean any = false;
        for (byte b : image)
            any |= b != 0;
        check(any, "image has content");
        String out = root + "/Images/bridge_out.tif";
        eq(VexilWrapper.SaveImage(out, 1), 1, "SaveImage");
        check(new File(out).length() > (long) w[0] * h[0], "saved file of " + new File(out).length() + " bytes");

        short[] code = {0};
        eq(VexilWrapper.GetErrorString(1, code), "OK", "GetErrorString(1)");
        eq(VexilWrapper.Exit(), 1, "Exit");

        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }

    static void check(boolean ok, String what) {
        eq(ok, true, what);
    }
}
