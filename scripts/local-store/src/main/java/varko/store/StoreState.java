package varko.store;

import java.nio.file.Path;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The state file of a local store's server, read by store_state.py: one JSON
 * object naming the server's pid, its folder by device and inode, and its
 * socket, written in ASCII alone (everything else is escaped).
 */
final class StoreState {
    static final String FORMAT = "varko-local-store 3";
    /** The pid comes first, before the path that could spell one. */
    private static final Pattern PID = Pattern.compile("^\\{\"format\": \"[^\"]*\", \"pid\": (\\d+)");

    private StoreState() {
    }

    static String text(long pid, long device, long inode, Path socket) {
        return "{\"format\": " + quoted(FORMAT) + ", \"pid\": " + pid + ", \"device\": " + device
            + ", \"inode\": " + inode + ", \"socket\": " + quoted(socket.toString()) + "}\n";
    }

    static String quoted(String text) {
        StringBuilder out = new StringBuilder(text.length() + 2).append('"');
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c == '"' || c == '\\') {
                out.append('\\').append(c);
            } else if (c >= 0x20 && c < 0x7f) {
                out.append(c);
            } else {
                out.append(String.format("\\u%04x", (int) c));
            }
        }
        return out.append('"').toString();
    }

    /** The pid that a state file names, or -1. */
    static long pid(String text) {
        Matcher found = PID.matcher(text);
        if (!found.find()) {
            return -1;
        }
        try {
            return Long.parseLong(found.group(1));
        } catch (NumberFormatException e) {
            return -1;
        }
    }
}
