package varko.store;

import de.bwaldvogel.mongo.bson.Document;
import java.util.Collection;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;

/**
 * The fields that an aggregation's first stage, a $group, reads: what each
 * stored document may be cut to before it is grouped.
 */
final class GroupFields {
    /** Operators that name a field by a text without "$", or read a document whole. */
    private static final Set<String> WHOLE = Set.of("$getField", "$setField", "$unsetField",
        "$function", "$accumulator");

    private GroupFields() {
    }

    /**
     * An inclusion projection of the fields that the $group at the head of
     * the aggregate command `command` reads; null where it is no such
     * command, or where its stage may read a document whole ($$ROOT,
     * $$CURRENT, $getField and the like).
     */
    static Document of(Document command) {
        if (!(command.get("pipeline") instanceof List<?> pipeline) || pipeline.isEmpty()
            || !(pipeline.get(0) instanceof Document first) || first.size() != 1
            || !(first.get("$group") instanceof Document group)) {
            return null;
        }
        Set<String> paths = new TreeSet<>();
        if (!collect(group, paths)) {
            return null;
        }
        Document projection = new Document();
        // Sorted, a path comes after the shorter ones that it extends ("prices" before
        // "prices.eur"), which hold it.
        for (String path : paths) {
            if (projection.keySet().stream().noneMatch(kept -> path.startsWith(kept + "."))) {
                projection.put(path, 1);
            }
        }
        return projection;
    }

    /** Adds the field paths that `value` reads to `paths`; false where it may read more. */
    private static boolean collect(Object value, Set<String> paths) {
        if (value instanceof String text) {
            if (text.startsWith("$$")) {
                return !(text.startsWith("$$ROOT") || text.startsWith("$$CURRENT"));
            }
            if (text.equals("$")) {
                return false;
            }
            if (text.startsWith("$")) {
                paths.add(text.substring(1));
            }
            return true;
        }
        if (value instanceof Map<?, ?> map) {
            for (Map.Entry<?, ?> entry : map.entrySet()) {
                if (WHOLE.contains(entry.getKey()) || !collect(entry.getValue(), paths)) {
                    return false;
                }
            }
            return true;
        }
        if (value instanceof Collection<?> values) {
            return values.stream().allMatch(element -> collect(element, paths));
        }
        return true;
    }
}
