package varko.store;

import de.bwaldvogel.mongo.MongoDatabase;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.backend.DatabaseResolver;
import de.bwaldvogel.mongo.backend.QueryResult;
import de.bwaldvogel.mongo.backend.aggregation.Aggregation;
import de.bwaldvogel.mongo.backend.aggregation.stage.ProjectStage;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.exception.ErrorCode;
import de.bwaldvogel.mongo.exception.FailedToOptimizePipelineError;
import de.bwaldvogel.mongo.exception.MongoServerError;
import de.bwaldvogel.mongo.exception.TypeMismatchException;
import de.bwaldvogel.mongo.oplog.Oplog;
import java.util.Iterator;
import java.util.List;
import java.util.Spliterator;
import java.util.Spliterators;
import java.util.function.Supplier;
import java.util.stream.StreamSupport;

/** An aggregation answered a batch at a time, its stages run on the store's documents as read. */
final class BatchedAggregate {
    private static final String PLAN_EXECUTOR = "PlanExecutor error during aggregation :: caused by :: ";

    private BatchedAggregate() {
    }

    /** The reply to `query`, an aggregate command on `cards`; null where the library answers it. */
    static Document answer(MongoDatabase database, ProjectingH2Collection cards, Document query,
                           DatabaseResolver resolver, Oplog oplog, CursorRegistry registry) {
        List<Document> pipeline = Aggregation.parse(query.get("pipeline"));
        if (!pipeline.isEmpty() && pipeline.get(0).containsKey("$changeStream")) {
            return null;
        }
        Aggregation aggregation = Aggregation.fromPipeline(pipeline, resolver, database, cards, oplog);
        aggregation.validate(query);
        StoreScan scan = cards.scan();
        Iterator<Document> results = aggregation.runStagesAsStream(StreamSupport.stream(
            Spliterators.spliteratorUnknownSize(scan, Spliterator.ORDERED), false)).iterator();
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
