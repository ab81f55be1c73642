package varko.store;

import de.bwaldvogel.mongo.MongoCollection;
import de.bwaldvogel.mongo.backend.CollectionOptions;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.backend.h2.H2Database;
import de.bwaldvogel.mongo.bson.Document;
import org.h2.mvstore.MVMap;
import org.h2.mvstore.MVStore;

/** The H2 backend's database, whose collections are ProjectingH2Collection's. */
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

    @Override
    protected MongoCollection<Object> openOrCreateCollection(String name, CollectionOptions options) {
        String full = getFullCollectionNamespace(name);
        MVMap<Object, Document> data = store.openMap(DATA_PREFIX + full);
        MVMap<String, Object> meta = store.openMap(META_PREFIX + full);
        return new ProjectingH2Collection(this, name, options, data, meta, cursorRegistry);
    }
}
