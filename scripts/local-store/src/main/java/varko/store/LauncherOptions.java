package varko.store;

import java.nio.file.Path;

/** The command line of MongoServerLauncher (its usage is described there). */
record LauncherOptions(int port, Path socket, String h2File, boolean prepare, boolean watchStdin,
                       double idleMinutes, Path lock, Path state, long device, long inode) {

    /** The options in `args`; a usage error ends the process with status 2. */
    static LauncherOptions parse(String[] args) {
        int port = 0;
        Path socket = null;
        String h2File = null;
        boolean prepare = false;
        boolean watchStdin = false;
        double idleMinutes = 0;
        Path lock = null;
        Path state = null;
        long[] folder = null;
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--port" -> port = Integer.parseInt(value(args, ++i));
                case "--socket" -> socket = Path.of(value(args, ++i));
                case "--h2" -> h2File = value(args, ++i);
                case "--prepare" -> prepare = true;
                case "--watch-stdin" -> watchStdin = true;
                case "--idle-stop" -> idleMinutes = Double.parseDouble(value(args, ++i));
                case "--lock" -> lock = Path.of(value(args, ++i));
                case "--state" -> state = Path.of(value(args, ++i));
                case "--folder" -> folder = deviceAndInode(value(args, ++i));
                default -> usage("unknown argument: " + args[i]);
            }
        }
        if (idleMinutes > 0 && (h2File == null || lock == null || state == null)) {
            usage("--idle-stop needs --h2, --lock and --state");
        }
        if (state != null && (socket == null || folder == null)) {
            usage("--state needs --socket and --folder");
        }
        return new LauncherOptions(port, socket, h2File, prepare, watchStdin, idleMinutes, lock,
            state, folder != null ? folder[0] : 0, folder != null ? folder[1] : 0);
    }

    private static long[] deviceAndInode(String text) {
        String[] parts = text.split(":", -1);
        if (parts.length != 2) {
            usage("--folder takes DEVICE:INODE");
        }
        return new long[] {Long.parseLong(parts[0]), Long.parseLong(parts[1])};
    }

    private static String value(String[] args, int i) {
        if (i >= args.length) {
            usage(args[i - 1] + " needs a value");
        }
        return args[i];
    }

    private static void usage(String message) {
        System.err.println(message);
        System.exit(2);
    }
}
