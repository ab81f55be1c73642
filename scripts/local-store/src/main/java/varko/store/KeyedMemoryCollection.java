package varko.store;

import de.bwaldvogel.mongo.MongoDatabase;
import de.bwaldvogel.mongo.backend.CollectionOptions;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.backend.QueryResult;
import de.bwaldvogel.mongo.backend.memory.MemoryCollection;
import de.bwaldvogel.mongo.bson.Document;

/** The in-memory backend's collection, with the local store's read by key (KeyedRead). */
final class KeyedMemoryCollection extends MemoryCollection {
    KeyedMemoryCollection(MongoDatabase database, String name, CollectionOptions options,
                          CursorRegistry cursors) {
        super(database, name, options, cursors);
    }

    @Override
    protected QueryResult queryDocuments(Document query, Document orderBy, int skip, int limit,
                                         int batchSize, Document fieldSelector) {
        Iterable<Integer> keyed = KeyedRead.positions(getIndexes(), query);
        if (keyed == null) {
            return super.queryDocuments(query, orderBy, skip, limit, batchSize, fieldSelector);
        }
        return matchDocuments(query, keyed, orderBy, skip, limit, batchSize, fieldSelector);
    }
}
