package varko.store;

import de.bwaldvogel.mongo.MongoCollection;
import de.bwaldvogel.mongo.backend.CollectionOptions;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.backend.DatabaseResolver;
import de.bwaldvogel.mongo.backend.h2.H2Database;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.oplog.Oplog;
import io.netty.channel.Channel;
import org.h2.mvstore.MVMap;
import org.h2.mvstore.MVStore;

/**
 * The H2 backend's database, whose collections are ProjectingH2Collection's,
 * and whose finds and aggregations answer a batch at a time.
 */
final class ProjectingH2Database extends H2Database {
    // The map names of the library's H2Database, which keeps them to itself.
    private static final String DATA_PREFIX = "databases.";
    private static final String META_PREFIX = "meta.";

    private final MVStore store;

    ProjectingH2Database(String name, MVStore store, CursorRegistry cursors) {
        super(name, store, cursors);
        this.store = store;
        super.initializeNamespacesAndIndexes();
    }

    /** Left to the constructor, once `store` is set: the super constructor's call opens nothing. */
    @Override
    protected void initializeNamespacesAndIndexes() {
        if (store != null) {
            super.initializeNamespacesAndIndexes();
        }
    }

    /**
     * Finds and aggregations answer a batch at a time; an aggregation that
     * starts with a $group reads each document cut to what it groups.
     */
    @Override
    public Document handleCommand(Channel channel, String command, Document query,
                                  DatabaseResolver resolver, Oplog oplog) {
        if (command.equalsIgnoreCase("find")) {
            return BatchCursor.answeringFind(
                () -> super.handleCommand(channel, command, query, resolver, oplog));
        }
        if (command.equalsIgnoreCase("aggregate")
            && resolveCollection(String.valueOf(query.get(command)), false)
                instanceof ProjectingH2Collection cards) {
            Document fields = GroupFields.of(query);
            if (fields != null) {
                return cards.aggregatingOnly(fields,
                    () -> super.handleCommand(channel, command, query, resolver, oplog));
            }
            clearLastStatus(channel);
            Document reply = BatchedAggregate.answer(this, cards, query, resolver, oplog,
                cursorRegistry);
            if (reply != null) {
                return reply;
            }
        }
        return super.handleCommand(channel, command, query, resolver, oplog);
    }

    @Override
    protected MongoCollection<Object> openOrCreateCollection(String name, CollectionOptions options) {
        String full = getFullCollectionNamespace(name);
        MVMap<Object, Document> data = store.openMap(DATA_PREFIX + full);
        MVMap<String, Object> meta = store.openMap(META_PREFIX + full);
        return new ProjectingH2Collection(this, name, options, data, meta, cursorRegistry);
    }
}
