package varko.store;

import java.nio.file.Path;

/**
 * The state file of a local store's server, read by local_store.py: a first
 * line that names the format, then one "KEY VALUE" line each.
 */
final class StoreState {
    static final String FORMAT = "varko-local-store 1";

    private StoreState() {
    }

    static String text(long pid, Path folder, Path socket, String secret) {
        return FORMAT + "\npid " + pid + "\nfolder " + folder + "\nsocket " + socket
            + "\nsecret " + secret + "\n";
    }

    /** The pid that a state file names, or -1. */
    static long pid(String text) {
        for (String line : text.split("\n")) {
            if (line.startsWith("pid ")) {
                try {
                    return Long.parseLong(line.substring(4).strip());
                } catch (NumberFormatException e) {
                    return -1;
                }
            }
        }
        return -1;
    }
}
