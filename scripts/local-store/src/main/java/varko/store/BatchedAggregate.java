package varko.store;

import de.bwaldvogel.mongo.MongoDatabase;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.backend.DatabaseResolver;
import de.bwaldvogel.mongo.backend.DocumentComparator;
import de.bwaldvogel.mongo.backend.QueryResult;
import de.bwaldvogel.mongo.backend.aggregation.Aggregation;
import de.bwaldvogel.mongo.backend.aggregation.stage.ProjectStage;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.exception.ErrorCode;
import de.bwaldvogel.mongo.exception.FailedToOptimizePipelineError;
import de.bwaldvogel.mongo.exception.MongoServerError;
import de.bwaldvogel.mongo.exception.TypeMismatchException;
import de.bwaldvogel.mongo.oplog.Oplog;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.Iterator;
import java.util.List;
import java.util.PriorityQueue;
import java.util.Spliterator;
import java.util.Spliterators;
import java.util.function.Supplier;
import java.util.stream.Stream;
import java.util.stream.StreamSupport;

/** An aggregation answered a batch at a time, its stages run on the store's documents as read. */
final class BatchedAggregate {
    private static final String PLAN_EXECUTOR = "PlanExecutor error during aggregation :: caused by :: ";
    private static final String SORT = "$sort";
    /** What a $sort may hold: whole cards of that much BSON are some 70 MB of heap. */
    static final int SORT_BYTES = 16 * 1024 * 1024;
    private static final int QUERY_EXCEEDED_MEMORY_LIMIT = 292;

    private BatchedAggregate() {
    }

    /** The reply to `query`, an aggregate command on `cards`; null where the library answers it. */
    static Document answer(MongoDatabase database, ProjectingH2Collection cards, Document query,
                           DatabaseResolver resolver, Oplog oplog, CursorRegistry registry) {
        List<Document> pipeline = Aggregation.parse(query.get("pipeline"));
        if (!pipeline.isEmpty() && pipeline.get(0).containsKey("$changeStream")) {
            return null;
        }
        Aggregation.fromPipeline(pipeline, resolver, database, cards, oplog).validate(query);
        StoreScan scan = cards.scan();
        Stream<Document> stream = StreamSupport.stream(
            Spliterators.spliteratorUnknownSize(scan, Spliterator.ORDERED), false);
        // Each $sort bounded by what it holds: the stages up to it, then it, then the rest.
        int from = 0;
        for (int at = 0; at <= pipeline.size(); at++) {
            if (at < pipeline.size() && !pipeline.get(at).containsKey(SORT)) {
                continue;
            }
            stream = Aggregation.fromPipeline(pipeline.subList(from, at), resolver, database, cards,
                oplog).runStagesAsStream(stream);
            if (at == pipeline.size()) {
                break;
            }
            Document orderBy = (Document) pipeline.get(at).get(SORT);
            long limit = at + 1 < pipeline.size()
                && pipeline.get(at + 1).get("$limit") instanceof Number n ? n.longValue() : 0;
            stream = sorted(stream, orderBy, limit);
            from = limit > 0 ? at + 2 : at + 1;
            at = from - 1;
        }
        Iterator<Document> results = stream.iterator();
        BatchCursor.Source source = new BatchCursor.Source() {
            @Override
            protected Document advance() {
                return planned(() -> results.hasNext() ? results.next() : null);
            }

            @Override
            void pause() {
                scan.pause();
            }
        };
        QueryResult first = BatchCursor.first(registry, source, batchSize(query));
        Document cursor = new Document("id", first.getCursorId())
            .append("ns", cards.getFullName())
            .append("firstBatch", first.collectDocuments());
        return new Document("cursor", cursor).append("ok", 1.0);
    }

    /**
     * `input` sorted by `orderBy` as the library sorts (ties in their order),
     * and cut to the first `limit` where that is more than 0; held past
     * SORT_BYTES of BSON, it is refused as MongoDB refuses it.
     */
    private static Stream<Document> sorted(Stream<Document> input, Document orderBy, long limit) {
        Comparator<Document> order = new DocumentComparator(orderBy);
        Comparator<Held> held = Comparator.<Held, Document>comparing(Held::document, order)
            .thenComparingLong(Held::arrival);
        return Stream.of(0).flatMap(ignored -> {
            // A limit keeps only the first `limit` seen so far: the largest goes first.
            PriorityQueue<Held> kept = new PriorityQueue<>(held.reversed());
            long[] counted = {0, 0};
            input.forEach(document -> {
                kept.add(new Held(document, counted[0]++));
                counted[1] += ReplyLimit.bsonSize(document);
                if (limit > 0 && kept.size() > limit) {
                    counted[1] -= ReplyLimit.bsonSize(kept.poll().document());
                }
                if (counted[1] > SORT_BYTES) {
                    throw new MongoServerError(QUERY_EXCEEDED_MEMORY_LIMIT,
                        "QueryExceededMemoryLimitNoDiskUseAllowed", "Sort exceeded memory limit of "
                        + SORT_BYTES + " bytes, but did not opt in to external sorting.");
                }
            });
            List<Held> all = new ArrayList<>(kept);
            all.sort(held);
            return all.stream().map(Held::document);
        });
    }

    private record Held(Document document, long arrival) {
    }

    private static int batchSize(Document query) {
        return query.get("cursor") instanceof Document cursor
            && cursor.get("batchSize") instanceof Number size ? size.intValue() : 0;
    }

    /** What a stage fails with, told as the library's aggregation tells it. */
    private static <T> T planned(Supplier<T> step) {
        try {
            return step.get();
        } catch (TypeMismatchException | FailedToOptimizePipelineError
                 | ProjectStage.InvalidProjectException e) {
            throw e;
        } catch (MongoServerError e) {
            if (e.hasCode(ErrorCode._15998, ErrorCode._40353)) {
                throw e;
            }
            throw new MongoServerError(e.getCode(), e.getCodeName(),
                PLAN_EXECUTOR + e.getMessageWithoutErrorCode(), e);
        }
    }
}
