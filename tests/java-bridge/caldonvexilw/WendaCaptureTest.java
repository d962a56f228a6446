package caldonvexilw;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;

import javax.imageio.ImageIO;
import java.awt.image.BufferedImage;
import java.awt.image.Raster;

// A host's capture through the bridge and the real libVexil from the intraoral sensor's Ethernet box,
// simulated by sim_wenda_main run as a process of its own: the box's line in a data root of the test's
// own, inquiry, selection, a capture polled to its end, the image checked pixel by pixel against the
// box's pattern, saved as TIFF and read back, exit.
// The bridge's grab is a normal (calibrated) one. The root holds no calibration file for the sensor, so
// the finish says so (14) and the image is the box's exposure frame as it came: GetImage hands it over
// as it is, SaveImage stores it as the library stores an intraoral image, grey levels inverted
// (4095 - v).
// Arguments: the simulator program and an empty folder for the data root. Prints "N passed, M failed";
// exit status 1 on a failure.
public class WendaCaptureTest {
    static int passed = 0;
    static int failed = 0;

    // Mode 0 of the box.
    static final int W = 572;
    static final int H = 416;

    static void eq(Object got, Object want, String what) {
        if (want.equals(got)) {
            passed++;
        } else {
            failed++;
            System.out.println("FAILED: " + what + ": got " + got + ", want " + want);
        }
    }

    static void check(boolean ok, String what) {
        eq(ok, true, what);
    }

    // Frame 0 of the box's capture number `capture`, as tests/sim/wenda/wendaPattern.h gives it.
    static int pattern(int x, int y, int capture) {
        return 1000 + (x * 7 + y * 13 + capture * 101) % 3000;
    }

    // The first pixel (index) where the image differs from the pattern (inverted: 4095 - v), -1 when
    // none does.
    static int firstDifference(int[] got, int capture, boolean inverted) {
        for (int i = 0; i < W * H; i++) {
            int want = pattern(i % W, i / W, capture);
            if (got[i] != (inverted ? 4095 - want : want))
                return i;
        }
        return -1;
    }

    static String configLine(Process box) throws IOException {
        BufferedReader out = new BufferedReader(new InputStreamReader(box.getInputStream(), StandardCharsets.UTF_8));
        String prefix = "Line of WendaEthernetConfig.txt: ";
        for (String line; (line = out.readLine()) != null; )
            if (line.startsWith(prefix))
                return line.substring(prefix.length());
        return null;
    }

    static void layOut(String root, String boxLine) throws IOException {
        for (String d : new String[] {"Config", "Images", "Temp", "Logs", "Calib", "Samples"})
            Files.createDirectories(Path.of(root, d));
        Files.writeString(Path.of(root, "Config", "vexil.ini"),
                          "[LOGFILE]\nLogFilePath = " + root + "/Logs\n[PATHS]\nImagesDir = " + root + "/Images/\n"
                              + "TempDir = " + root + "/Temp/\nSamplesDir = " + root + "/Samples/\nConfigFiles = "
                              + root + "/Config/\nCalibFiles = " + root + "/Calib/\n");
        Files.writeString(Path.of(root, "Config", "WendaEthernetConfig.txt"), boxLine + "\n");
    }

    public static void main(String[] args) throws Exception {
        String sim = args[0];
        String root = args[1];
        Process box = new ProcessBuilder(sim, "--mode", "0").redirectError(ProcessBuilder.Redirect.INHERIT).start();
        try {
            String line = configLine(box);
            check(line != null, "the box's configuration line");
            if (line != null)
                run(root, line);
        } finally {
            box.getOutputStream().close(); // its input closed, the box ends
            if (!box.waitFor(10, TimeUnit.SECONDS)) {
                box.destroyForcibly();
                check(false, "the box ended");
            }
        }
        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }

    static void run(String root, String boxLine) throws Exception {
        layOut(root, boxLine);
        eq(TestRoot.initialize(root, root + "/Config"), 1, "data root");
        short[] ver = {0};
        eq(VexilWrapper.Initialize(ver), 1, "Initialize");

        // The box is the one device of this root.
        short[] type = {0}, hw = {0}, sw = {0};
        eq(VexilWrapper.InquireDevices(0, type, hw, sw), 1, "InquireDevices(0)");
        eq(VexilWrapper.InquireDevices(1, type, hw, sw), 1, "InquireDevices(1)");
        eq(VexilWrapper.SelectDevice(1), 1, "SelectDevice");
        short[] w = {0}, h = {0}, xr = {0}, yr = {0}, bpp = {0};
        eq(VexilWrapper.InquireImage(0, 0, 1, w, h, xr, yr, bpp), 1, "InquireImage");
        eq((int) w[0], W, "width");
        eq((int) h[0], H, "height");

        eq(VexilWrapper.InitGrabbing(), 1, "InitGrabbing");
        short[] progress = {0};
        int rc = 0;
        long t0 = System.nanoTime();
        while (System.nanoTime() - t0 < 30_000_000_000L) {
            rc = VexilWrapper.GetDeviceStatus(progress);
            if (rc != 7 && rc != 8) // not ready, busy
                break;
            Thread.sleep(20);
        }
        eq(rc, 1, "the capture's end");
        eq(VexilWrapper.FinishGrabbing(), 14, "FinishGrabbing: the sensor has no calibration file");

        byte[] image = new byte[W * H * 2];
        eq(VexilWrapper.GetImage(image, 16, 1, 0, (short) 0, (short) W, (short) H), 1, "GetImage");
        int[] got = new int[W * H];
        for (int i = 0; i < W * H; i++)
            got[i] = (image[2 * i] & 0xFF) | (image[2 * i + 1] & 0xFF) << 8;
        int diff = firstDifference(got, 0, false);
        eq(diff, -1, "first pixel that differs from the pattern");
        if (diff >= 0)
            System.out.println("pixel (" + diff % W + ", " + diff / W + "): " + got[diff] + ", the pattern has "
                               + pattern(diff % W, diff / W, 0));

        String out = root + "/Images/bridge_wenda.tif";
        eq(VexilWrapper.SaveImage(out, 4), 1, "SaveImage");
        BufferedImage back = ImageIO.read(new File(out));
        check(back != null, "the saved TIFF reads back");
        if (back != null) {
            eq(back.getWidth(), W, "saved width");
            eq(back.getHeight(), H, "saved height");
            Raster r = back.getRaster();
            int[] saved = new int[W * H];
            if (back.getWidth() == W && back.getHeight() == H && r.getNumBands() == 1) {
                r.getPixels(0, 0, W, H, saved);
                eq(firstDifference(saved, 0, true), -1, "first saved pixel that differs from the inverted pattern");
            } else {
                check(false, "a grey image of " + W + " x " + H);
            }
        }
        eq(VexilWrapper.Exit(), 1, "Exit");
    }
}
