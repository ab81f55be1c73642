package varko.store;

import de.bwaldvogel.mongo.backend.AbstractCursor;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.backend.QueryResult;
import de.bwaldvogel.mongo.bson.Document;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.NoSuchElementException;
import java.util.function.Supplier;

/**
 * A cursor that reads its documents a batch at a time and holds only the
 * batch being answered: as many as asked for, at most BATCH_BYTES of them.
 */
final class BatchCursor extends AbstractCursor {
    /** A first batch with no size asked for, as MongoDB's. */
    static final int FIRST_BATCH = 101;
    /** A quarter of MongoDB's 16 MiB: that many whole cards are some 70 MB of heap here. */
    static final int BATCH_BYTES = 4 * 1024 * 1024;
    private static final ThreadLocal<Boolean> FINDING = new ThreadLocal<>();

    /** What a cursor reads; paused after each batch, once it has told whether more follow. */
    abstract static class Source implements Iterator<Document> {
        private Document next;
        private boolean done;

        /** The next document, null after the last. */
        protected abstract Document advance();

        /** Lets go of what it need not hold until the next batch (a version of the store). */
        void pause() {
        }

        @Override
        public final boolean hasNext() {
            if (next == null && !done) {
                next = advance();
                done = next == null;
            }
            return next != null;
        }

        @Override
        public final Document next() {
            if (!hasNext()) {
                throw new NoSuchElementException();
            }
            Document document = next;
            next = null;
            return document;
        }
    }

    private final Source source;
    /** The document that did not fit in the last batch. */
    private Document carried;

    private BatchCursor(long id, Source source) {
        super(id);
        this.source = source;
    }

    /** The first batch of `source` and, when more follow, a cursor registered for them. */
    static QueryResult first(CursorRegistry registry, Source source, int batchSize) {
        BatchCursor cursor = new BatchCursor(registry.generateCursorId(), source);
        List<Document> batch = cursor.takeDocuments(batchSize > 0 ? batchSize : FIRST_BATCH);
        if (cursor.isEmpty()) {
            return new QueryResult(batch);
        }
        registry.add(cursor);
        return new QueryResult(batch, cursor);
    }

    /** Answers a find command: its collection then gives a cursor, not every document at once. */
    static Document answeringFind(Supplier<Document> find) {
        FINDING.set(Boolean.TRUE);
        try {
            return find.get();
        } finally {
            FINDING.remove();
        }
    }

    /** Whether this thread answers a find command (and not an update, a count or a delete). */
    static boolean finding() {
        return FINDING.get() != null;
    }

    @Override
    public synchronized boolean isEmpty() {
        return carried == null && !source.hasNext();
    }

    /** Up to `count` documents (any number where `count` is 0), at most BATCH_BYTES of them. */
    @Override
    public synchronized List<Document> takeDocuments(int count) {
        int wanted = count > 0 ? count : Integer.MAX_VALUE;
        List<Document> batch = new ArrayList<>();
        long bytes = 0;
        try {
            while (batch.size() < wanted && (carried != null || source.hasNext())) {
                Document document = carried != null ? carried : source.next();
                carried = null;
                long size = ReplyLimit.bsonSize(document);
                // The first document always goes, whatever its size, as in ReplyLimit.
                if (!batch.isEmpty() && bytes + size > BATCH_BYTES) {
                    carried = document;
                    break;
                }
                batch.add(document);
                bytes += size;
            }
            // Whether more follow is known before the pause (isEmpty reads nothing).
            source.hasNext();
            return batch;
        } finally {
            source.pause();
        }
    }
}
