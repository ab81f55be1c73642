package varko.store;

import java.nio.file.Path;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The state file of a local store's server, read by local_store.py: one JSON
 * object, so that its paths may hold any character a file name may (a line
 * break among them). It is written in ASCII alone: everything else is escaped.
 */
final class StoreState {
    static final String FORMAT = "varko-local-store 2";
    /** The pid comes first, before any path that could spell one. */
    private static final Pattern PID = Pattern.compile("^\\{\"format\": \"[^\"]*\", \"pid\": (\\d+)");
    /** How servers of the version before wrote it: one "KEY VALUE" line each. */
    private static final Pattern LINE_PID = Pattern.compile("^varko-local-store 1\npid (\\d+)\n");

    private StoreState() {
    }

    static String text(long pid, Path folder, Path socket, String secret) {
        return "{\"format\": " + quoted(FORMAT) + ", \"pid\": " + pid + ", \"folder\": "
            + quoted(folder.toString()) + ", \"socket\": " + quoted(socket.toString())
            + ", \"secret\": " + quoted(secret) + "}\n";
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
        for (Pattern pattern : new Pattern[] {PID, LINE_PID}) {
            Matcher found = pattern.matcher(text);
            if (found.find()) {
                try {
                    return Long.parseLong(found.group(1));
                } catch (NumberFormatException e) {
                    return -1;
                }
            }
        }
        return -1;
    }
}
