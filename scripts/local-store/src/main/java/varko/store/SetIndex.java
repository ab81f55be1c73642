package varko.store;

import de.bwaldvogel.mongo.bson.Document;
import java.util.ArrayList;
import java.util.Collection;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Objects;
import java.util.Set;
import org.h2.mvstore.Cursor;
import org.h2.mvstore.MVMap;

/**
 * The store's own index of a collection by set code and collector number,
 * kept in the H2 file beside the documents and changed with them on every
 * write, so that a start never rebuilds it. The library has no index that is
 * not unique but one it holds in memory and rebuilds from every document at
 * each start; without this one a listing of one set read every stored card.
 *
 * Its entries are {set, collector number, position}: one for each text that
 * the document's set holds (a text, or the texts of an array, as a filter's
 * equality matches them); the number orders a set's entries and is the
 * stored text or number, else "". A collection's meta map records that its
 * index is complete (by the index's map name, so that a renamed or dropped
 * collection's index is built again); an index is built by the first find
 * that uses it, and from then on kept.
 */
final class SetIndex {
    static final String SET = "set";
    static final String NUMBER = "collectornumber";
    private static final String BUILT = "varko.setIndex";
    private static final String MAP_PREFIX = "varko.setIndex.";
    /**
     * The system property varko.store.setIndex=false (the benchmark's store
     * without the index) neither builds the index nor keeps it.
     */
    static final boolean KEPT = !"false".equals(System.getProperty("varko.store.setIndex"));

    private final MVMap<Object[], Boolean> entries;
    private final MVMap<String, Object> meta;
    private final String name;

    SetIndex(MVMap<Object, Document> data, MVMap<String, Object> meta, String collection) {
        this.name = MAP_PREFIX + collection;
        this.entries = data.getStore().openMap(name);
        this.meta = meta;
        if (KEPT && data.isEmpty() && !built()) {
            entries.clear();
            meta.put(BUILT, name);
        }
    }

    /** The text that `query` asks its set to equal; null for none, or where no index is kept. */
    static String setEquality(Document query) {
        if (!KEPT) {
            return null;
        }
        Object value = query.get(SET);
        if (value instanceof Document operators && operators.keySet().stream()
            .anyMatch(key -> key.startsWith("$"))) {
            value = operators.get("$eq");
        }
        return value instanceof String text ? text : null;
    }

    boolean built() {
        return KEPT && name.equals(meta.get(BUILT));
    }

    /** The index made of `all`, the keys of every stored document, in place of what it held. */
    void build(List<Object[]> all) {
        entries.clear();
        all.forEach(key -> entries.put(key, Boolean.TRUE));
        meta.put(BUILT, name);
    }

    /** The positions of the documents whose set holds `set`, by collector number. */
    List<Object> positions(String set) {
        List<Object> found = new ArrayList<>();
        Cursor<Object[], Boolean> cursor = entries.cursor(new Object[] {set});
        while (cursor.hasNext()) {
            Object[] key = cursor.next();
            if (!set.equals(key[0])) {
                break;
            }
            found.add(key[2]);
        }
        return found;
    }

    void add(Document document, Object position) {
        if (built()) {
            keys(document, position).forEach(key -> entries.put(key, Boolean.TRUE));
        }
    }

    void remove(Document document, Object position) {
        if (built()) {
            keys(document, position).forEach(entries::remove);
        }
    }

    /** Whether `before` and `after` have the same entries. */
    static boolean sameKeys(Document before, Document after) {
        return Objects.equals(before.get(SET), after.get(SET))
            && Objects.equals(before.get(NUMBER), after.get(NUMBER));
    }

    /** The entries of `document`, stored at `position`. */
    static List<Object[]> keys(Document document, Object position) {
        Object number = document.get(NUMBER);
        Object order = number instanceof String || number instanceof Number ? number : "";
        List<Object[]> keys = new ArrayList<>();
        for (String set : sets(document.get(SET))) {
            keys.add(new Object[] {set, order, position});
        }
        return keys;
    }

    private static Set<String> sets(Object value) {
        Set<String> texts = new LinkedHashSet<>();
        if (value instanceof String text) {
            texts.add(text);
        } else if (value instanceof Collection<?> values) {
            for (Object element : values) {
                if (element instanceof String text) {
                    texts.add(text);
                }
            }
        }
        return texts;
    }
}
