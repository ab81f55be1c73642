package varko.store;

import de.bwaldvogel.mongo.MongoDatabase;
import de.bwaldvogel.mongo.backend.CollectionOptions;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.backend.QueryResult;
import de.bwaldvogel.mongo.backend.Utils;
import de.bwaldvogel.mongo.backend.h2.H2Collection;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.exception.MongoServerError;
import de.bwaldvogel.mongo.backend.DefaultQueryMatcher;
import de.bwaldvogel.mongo.backend.QueryMatcher;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.Spliterator;
import java.util.Spliterators;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.BiFunction;
import java.util.function.Supplier;
import java.util.function.UnaryOperator;
import java.util.stream.Stream;
import java.util.stream.StreamSupport;
import org.h2.mvstore.Cursor;
import org.h2.mvstore.MVMap;

/**
 * The H2 backend's collection, whose reads hold a batch or what they print,
 * never every document whole. The library sorts whole documents and projects
 * them afterwards, and holds a whole result from the first reply on, so a
 * sorted listing held every stored card whole (1.8 GB of heap at 100,000
 * cards), and so did a find without projection, a distinct, an update or a
 * delete of every card. Here a sort holds each match cut to what it needs,
 * and everything else reads the store as its reader takes the documents
 * (StoreScan, FetchInOrder, BatchCursor). The result is the library's: the
 * same filter, order, skip, limit and final projection. A filter with an
 * `_id` equality reads that one document (KeyedRead), and one with a set
 * code's equality the documents of that set (SetIndex).
 */
final class ProjectingH2Collection extends H2Collection {
    private static final String ID = "_id";
    private static final Document EVERYTHING = new Document();
    private static final int DISTINCT_BYTES = 16 * 1024 * 1024;
    /** Below this many documents a find reads them on one thread. */
    private static final int PARALLEL_FROM = 4_000;
    /**
     * Reading a stored document (Java deserialization) is most of a find's
     * time: a large find reads its parts on a few threads.
     */
    private static final int READERS = Math.max(1, Math.min(4,
        Runtime.getRuntime().availableProcessors() - 1));
    private static final ExecutorService POOL = Executors.newFixedThreadPool(READERS, task -> {
        Thread thread = new Thread(task, "find-reader");
        thread.setDaemon(true);
        return thread;
    });

    private final MVMap<Object, Document> data;
    private final SetIndex sets;

    ProjectingH2Collection(MongoDatabase database, String name, CollectionOptions options,
                           MVMap<Object, Document> data, MVMap<String, Object> meta,
                           CursorRegistry cursors) {
        super(database, name, options, data, meta, cursors);
        this.data = data;
        this.sets = new SetIndex(data, meta, getFullName());
    }

    /**
     * What an aggregation reads: each document in turn from the store's
     * snapshot, where the library's default would hold every whole document
     * first (`sets` at 100,000 cards needed 1.8 GB).
     */
    @Override
    public Stream<Document> queryAllAsStream() {
        Document fields = AGGREGATED.get();
        if (fields == null) {
            return data.values().stream();
        }
        // Cut on the readers, each document as it is read: only the small records are held.
        // Locked as a find is, so that no write moves the keys of the parts meanwhile.
        synchronized (this) {
            return readHeld(EVERYTHING, fields).stream();
        }
    }

    /** What the aggregation that this thread runs reads of each document, if it is known. */
    private static final ThreadLocal<Document> AGGREGATED = new ThreadLocal<>();

    /** Runs `aggregation`, whose stages read only `fields` of each document (GroupFields). */
    <T> T aggregatingOnly(Document fields, Supplier<T> aggregation) {
        AGGREGATED.set(fields);
        try {
            return aggregation.get();
        } finally {
            AGGREGATED.remove();
        }
    }

    @Override
    protected QueryResult queryDocuments(Document query, Document orderBy, int skip, int limit,
                                         int batchSize, Document fieldSelector) {
        Iterable<Object> indexed = KeyedRead.positions(getIndexes(), query);
        if (indexed == null) {
            indexed = ofSet(query);
        }
        if (indexed == null) {
            return super.queryDocuments(query, orderBy, skip, limit, batchSize, fieldSelector);
        }
        return matchDocuments(query, indexed, orderBy, skip, limit, batchSize, fieldSelector);
    }

    /** The positions of the set that `query` names, or null where it names none. */
    private List<Object> ofSet(Document query) {
        String set = SetIndex.setEquality(query);
        if (set == null || getIndexes().stream().anyMatch(index -> index.canHandle(query))) {
            return null;
        }
        // Writes hold the collection too: none comes between the build and its first use.
        synchronized (this) {
            if (!sets.built()) {
                sets.build(inParts(this::setEntries));
            }
            return sets.positions(set);
        }
    }

    @Override
    protected Object addDocumentInternal(Document document) {
        Object position = super.addDocumentInternal(document);
        sets.add(document, position);
        return position;
    }

    @Override
    protected void handleUpdate(Object position, Document before, Document after) {
        super.handleUpdate(position, before, after);
        if (!SetIndex.sameKeys(before, after)) {
            sets.remove(before, position);
            sets.add(after, position);
        }
    }

    @Override
    protected void removeDocument(Object position) {
        Document stored = getDocument(position);
        super.removeDocument(position);
        if (stored != null) {
            sets.remove(stored, position);
        }
    }

    /** The library's distinct, refused whole past MongoDB's cap, as MongoDB refuses it. */
    @Override
    public synchronized Document handleDistinct(Document query) {
        Document reply = super.handleDistinct(query);
        if (ReplyLimit.bsonSize(reply) > DISTINCT_BYTES) {
            throw new MongoServerError(17217, "distinct too big, 16mb cap");
        }
        return reply;
    }

    /** Every document, in the store's order, read as they are taken. */
    StoreScan scan() {
        return new StoreScan(data, EVERYTHING, KeyRange.ALL, false, 0, 0,
            UnaryOperator.identity());
    }

    /**
     * A find without an index: read in key order as the reader takes the
     * documents where that is its order, else sorted as records cut to what
     * the sort and the reply need (or to `_id` and the sort's fields, each
     * batch then read by key).
     */
    @Override
    protected QueryResult matchDocuments(Document query, Document orderBy, int skip, int limit,
                                         int batchSize, Document fieldSelector) {
        UnaryOperator<Document> project = projection(fieldSelector);
        Boolean backwards = deriveComparator(orderBy) == null
            ? Boolean.valueOf(isNaturalDescending(orderBy))
            : KeyRange.backwardsById(orderBy, data);
        if (backwards != null) {
            KeyRange range = KeyRange.of(query, data);
            return answer(() -> new StoreScan(data, query, range, backwards, skip, limit, project),
                batchSize);
        }
        Document held = heldFields(fieldSelector, orderBy);
        if (held != null) {
            return sortHeld(readHeld(query, held), orderBy, skip, limit, batchSize, fieldSelector);
        }
        // The whole top-level field of each sort key: a path cut out of an array would leave
        // out its other elements, which the sort reads.
        Document keys = new Document(ID, 1);
        orderBy.keySet().forEach(key -> keys.put(key.split("\\.", 2)[0], 1));
        List<Document> sorted = readHeld(query, keys);
        sorted.sort(deriveComparator(orderBy));
        int from = Math.min(Math.max(skip, 0), sorted.size());
        int to = limit > 0 ? (int) Math.min((long) from + limit, sorted.size()) : sorted.size();
        List<Document> page = sorted.subList(from, to);
        return answer(() -> new FetchInOrder(data, page, query, project), batchSize);
    }

    /**
     * A find's first batch and its cursor; for the library's own reads
     * (update, delete, count, distinct), every document, read as they are taken.
     */
    private QueryResult answer(Supplier<BatchCursor.Source> read, int batchSize) {
        if (!BatchCursor.finding()) {
            return new QueryResult(read::get);
        }
        return BatchCursor.first(cursorRegistry, read.get(), batchSize);
    }

    /** The library's projection of one document; none where `fieldSelector` asks for everything. */
    private UnaryOperator<Document> projection(Document fieldSelector) {
        if (fieldSelector == null || fieldSelector.isEmpty()) {
            return UnaryOperator.identity();
        }
        return document -> super.matchDocumentsFromStream(EVERYTHING, Stream.of(document), 0, 0, 0,
            null, fieldSelector).collectDocuments().get(0);
    }

    /** The documents that match `query`, cut to `held`, in the store's order. */
    private List<Document> readHeld(Document query, Document held) {
        return inParts((from, count) -> heldPart(from, count, query, held));
    }

    /**
     * What `part` reads of each part of the stored documents (its first key
     * and its length), in the store's order: on the readers, one part a task,
     * for a collection large enough. The caller holds the collection, so that
     * no write moves the keys meanwhile.
     */
    private <T> List<T> inParts(BiFunction<Object, Long, List<T>> part) {
        long size = data.sizeAsLong();
        if (size < PARALLEL_FROM || READERS == 1) {
            return size == 0 ? new ArrayList<>() : new ArrayList<>(part.apply(data.firstKey(), size));
        }
        int parts = READERS * 4;
        long step = (size + parts - 1) / parts;
        List<Future<List<T>>> read = new ArrayList<>();
        for (long first = 0; first < size; first += step) {
            Object from = data.getKey(first);
            long count = Math.min(step, size - first);
            read.add(POOL.submit(() -> part.apply(from, count)));
        }
        List<T> all = new ArrayList<>((int) Math.min(size, Integer.MAX_VALUE));
        try {
            for (Future<List<T>> done : read) {
                all.addAll(done.get());
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException("interrupted while reading " + getFullName(), e);
        } catch (ExecutionException e) {
            read.forEach(task -> task.cancel(true));
            if (e.getCause() instanceof RuntimeException failure) {
                throw failure;
            }
            throw new IllegalStateException(e.getCause());
        }
        return all;
    }

    /** The entries of the index by set of `count` documents from the key `from` on. */
    private List<Object[]> setEntries(Object from, long count) {
        List<Object[]> entries = new ArrayList<>();
        Cursor<Object, Document> cursor = data.cursor(from);
        for (long taken = 0; taken < count && cursor.hasNext(); taken++) {
            Object position = cursor.next();
            entries.addAll(SetIndex.keys(cursor.getValue(), position));
        }
        return entries;
    }

    /** The held records sorted, skipped and limited, then projected as the find asked. */
    private QueryResult sortHeld(List<Document> held, Document orderBy, int skip, int limit,
                                 int batchSize, Document fieldSelector) {
        return super.matchDocumentsFromStream(EVERYTHING, held.stream(), skip, limit, batchSize,
            deriveComparator(orderBy), fieldSelector);
    }

    /**
     * `count` documents from the key `from` on that match `query`, cut to
     * `held`; a matcher of its own, since the collection's keeps state.
     */
    private List<Document> heldPart(Object from, long count, Document query, Document held) {
        Cursor<Object, Document> cursor = data.cursor(from);
        QueryMatcher matcher = new DefaultQueryMatcher();
        Iterator<Document> values = new Iterator<>() {
            private long taken;

            @Override
            public boolean hasNext() {
                return taken < count && cursor.hasNext();
            }

            @Override
            public Document next() {
                taken++;
                cursor.next();
                return cursor.getValue();
            }
        };
        Stream<Document> matching = StreamSupport.stream(
                Spliterators.spliteratorUnknownSize(values, Spliterator.ORDERED), false)
            .filter(document -> matcher.matches(document, query));
        return super.matchDocumentsFromStream(EVERYTHING, matching, 0, 0, 0, null, held)
            .collectDocuments();
    }

    /** An empty query matches without the collection's matcher, which readers must not share. */
    @Override
    protected boolean documentMatchesQuery(Document document, Document query) {
        return query.isEmpty() || super.documentMatchesQuery(document, query);
    }

    @Override
    protected QueryResult matchDocumentsFromStream(Stream<Document> documents, Document query,
                                                   Document orderBy, int skip, int limit,
                                                   int batchSize, Document fieldSelector) {
        Document held = heldFields(fieldSelector, orderBy);
        if (held == null) {
            return super.matchDocumentsFromStream(documents, query, orderBy, skip, limit, batchSize,
                fieldSelector);
        }
        List<Document> small = super.matchDocumentsFromStream(query, documents, 0, 0, 0, null, held)
            .collectDocuments();
        return sortHeld(small, orderBy, skip, limit, batchSize, fieldSelector);
    }

    /**
     * The fields to hold for a sorted find: those asked for and the sort
     * keys. Null where the find does not sort, or where its projection is not
     * a plain list of included fields (exclusions, {_id: 0} alone, operators,
     * or a sort key that overlaps a projected path): such a find keeps the
     * library's way.
     */
    static Document heldFields(Document fieldSelector, Document orderBy) {
        if (fieldSelector == null || fieldSelector.isEmpty() || orderBy == null || orderBy.isEmpty()
            || orderBy.keySet().iterator().next().equals("$natural")) {
            return null;
        }
        Document held = new Document();
        for (Map.Entry<String, Object> field : fieldSelector.entrySet()) {
            String key = field.getKey();
            Object value = field.getValue();
            boolean plain = (value instanceof Boolean || value instanceof Number) && !key.contains("$");
            // Only _id may be left out of a list of included fields.
            if (!plain || !Utils.isTrue(value) && !key.equals(ID)) {
                return null;
            }
            held.put(key, field.getValue());
        }
        // {_id: 0} alone asks for everything else.
        if (held.keySet().stream().allMatch(ID::equals) && !Utils.isTrue(held.get(ID))) {
            return null;
        }
        for (String key : orderBy.keySet()) {
            if (held.containsKey(key)) {
                held.put(key, 1);
                continue;
            }
            for (String other : held.keySet()) {
                if (Utils.getShorterPathIfPrefix(key, other) != null
                    || Utils.getShorterPathIfPrefix(other, key) != null) {
                    return null;
                }
            }
            held.put(key, 1);
        }
        return held;
    }
}
