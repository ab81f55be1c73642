package varko.store;

import de.bwaldvogel.mongo.backend.CollectionOptions;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.backend.memory.MemoryCollection;
import de.bwaldvogel.mongo.backend.memory.MemoryDatabase;

/** The in-memory backend's database, whose collections are KeyedMemoryCollection's. */
final class KeyedMemoryDatabase extends MemoryDatabase {
    KeyedMemoryDatabase(String name, CursorRegistry cursors) {
        super(name, cursors);
    }

    @Override
    protected MemoryCollection openOrCreateCollection(String name, CollectionOptions options) {
        return new KeyedMemoryCollection(this, name, options, cursorRegistry);
    }
}
