package varko.store;

import de.bwaldvogel.mongo.backend.Index;
import de.bwaldvogel.mongo.bson.BsonRegularExpression;
import de.bwaldvogel.mongo.bson.Document;
import java.util.Collection;
import java.util.List;
import java.util.Set;

/**
 * The read by key of a filter that holds an `_id` equality beside other
 * conditions. The library reads its `_id` index only for a filter that is the
 * `_id` alone, and for any other filter reads the stored documents in order
 * until one matches (a count raise read about 100,000 cards); here such a
 * filter reads the one document that its `_id` names, and the whole filter is
 * then matched against it by the library's matcher, as MongoDB's planner does.
 */
final class KeyedRead {
    private static final String ID = "_id";

    private KeyedRead() {
    }

    /**
     * The positions that may match `query`, read by its `_id` equality; null
     * where the library's own lookup serves, or where the filter holds no
     * `_id` equality that the key index can look up.
     */
    static <P> Iterable<P> positions(List<Index<P>> indexes, Document query) {
        if (indexes.stream().anyMatch(index -> index.canHandle(query))) {
            return null;
        }
        Document key = idEquality(query);
        if (key == null) {
            return null;
        }
        for (Index<P> index : indexes) {
            if (index.isUnique() && index.getKeys().size() == 1 && index.canHandle(key)
                && index.getKeys().get(0).getKey().equals(ID)) {
                return index.getPositions(key);
            }
        }
        return null;
    }

    /**
     * {_id: value} for a filter's `_id: value` or `_id: {$eq: value, ...}`;
     * null for any other condition on `_id`, and for a value that the key
     * index does not compare as the matcher does (null, which also matches a
     * missing `_id`; an array or a pattern, which match by their elements; a
     * document with operator keys).
     */
    static Document idEquality(Document query) {
        Object value = query.get(ID);
        if (value instanceof Document operators && hasOperator(operators)) {
            value = operators.get("$eq");
        }
        if (value == null || value instanceof Collection<?> || value.getClass().isArray()
            || BsonRegularExpression.isRegularExpression(value)
            || value instanceof Document document && hasOperator(document)) {
            return null;
        }
        return new Document(ID, value);
    }

    private static boolean hasOperator(Document document) {
        Set<String> keys = document.keySet();
        return keys.stream().anyMatch(key -> key.startsWith("$"));
    }
}
