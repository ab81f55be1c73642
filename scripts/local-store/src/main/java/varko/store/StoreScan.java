package varko.store;

import de.bwaldvogel.mongo.backend.DefaultQueryMatcher;
import de.bwaldvogel.mongo.backend.QueryMatcher;
import de.bwaldvogel.mongo.bson.Document;
import java.util.function.UnaryOperator;
import org.h2.mvstore.Cursor;
import org.h2.mvstore.MVMap;

/**
 * The documents of a collection that match a filter, read one at a time in
 * the store's key order (the library's natural order) or its reverse; paused,
 * it holds only the key it reached, and goes on after it in the store as it
 * is then.
 */
final class StoreScan extends BatchCursor.Source {
    private final MVMap<Object, Document> data;
    private final Document query;
    private final KeyRange range;
    private final boolean reverse;
    private final UnaryOperator<Document> project;
    private final QueryMatcher matcher = new DefaultQueryMatcher();
    private long toSkip;
    private long left;
    /** Null before the first read and while paused. */
    private Cursor<Object, Document> cursor;
    private Object last;
    private boolean started;

    /** `limit` 0 reads to the end; `project` makes each document what the reader gets. */
    StoreScan(MVMap<Object, Document> data, Document query, KeyRange range, boolean reverse,
              int skip, int limit, UnaryOperator<Document> project) {
        this.data = data;
        this.query = query;
        this.range = range;
        this.reverse = reverse;
        this.project = project;
        this.toSkip = Math.max(skip, 0);
        this.left = limit > 0 ? limit : Long.MAX_VALUE;
    }

    /** Lets go of the store's version read so far; the next read starts after the last key. */
    @Override
    void pause() {
        cursor = null;
    }

    @Override
    protected Document advance() {
        if (left == 0) {
            return null;
        }
        boolean resumed = cursor == null && started;
        if (cursor == null) {
            Object from = started ? last : reverse ? range.high() : range.low();
            cursor = data.cursor(from, reverse ? range.low() : range.high(), reverse);
        }
        while (cursor.hasNext()) {
            Object key = cursor.next();
            // A cursor opened again starts at the key read last, if it is still there.
            if (resumed && data.getKeyType().compare(key, last) == 0) {
                continue;
            }
            resumed = false;
            started = true;
            last = key;
            Document document = cursor.getValue();
            if (!query.isEmpty() && !matcher.matches(document, query)) {
                continue;
            }
            if (toSkip > 0) {
                toSkip--;
                continue;
            }
            left--;
            return project.apply(document);
        }
        return null;
    }
}
