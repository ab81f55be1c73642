package varko.store;

import de.bwaldvogel.mongo.bson.Document;
import java.util.Map;
import org.h2.mvstore.MVMap;

/**
 * The keys that a find reads in the store's key order, which is the
 * library's order of texts where every stored `_id` is a text.
 *
 * @param low  the first key to read, null for the first stored
 * @param high the last key to read, null for the last stored
 */
record KeyRange(Object low, Object high) {
    private static final String ID = "_id";
    static final KeyRange ALL = new KeyRange(null, null);

    /**
     * For a find sorted by `orderBy`, whether it reads the store's keys
     * backwards; null where it is not sorted by `_id` alone, or not every key
     * is a text.
     */
    static Boolean backwardsById(Document orderBy, MVMap<Object, Document> data) {
        if (orderBy.size() == 1 && orderBy.get(ID) instanceof Number direction && textKeys(data)) {
            return direction.doubleValue() < 0;
        }
        return null;
    }

    /** The keys that `query` can select; every key where its `_id` is no range of texts. */
    static KeyRange of(Document query, MVMap<Object, Document> data) {
        if (!(query.get(ID) instanceof Document condition) || condition.isEmpty() || !textKeys(data)) {
            return ALL;
        }
        String low = null;
        String high = null;
        for (Map.Entry<String, Object> bound : condition.entrySet()) {
            if (!(bound.getValue() instanceof String value)) {
                return ALL;
            }
            switch (bound.getKey()) {
                case "$gt", "$gte" -> low = low == null || value.compareTo(low) > 0 ? value : low;
                case "$lt", "$lte" -> high = high == null || value.compareTo(high) < 0 ? value : high;
                default -> {
                    return ALL;
                }
            }
        }
        return new KeyRange(low, high);
    }

    /** Whether every stored key is a text: the store orders its keys by kind first. */
    private static boolean textKeys(MVMap<Object, Document> data) {
        return !data.isEmpty() && data.firstKey() instanceof String && data.lastKey() instanceof String;
    }
}
