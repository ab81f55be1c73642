package varko.store;

import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import de.bwaldvogel.mongo.backend.memory.MemoryDatabase;
import de.bwaldvogel.mongo.bson.Document;
import io.netty.channel.Channel;

/**
 * The in-memory store of the tests, with replies cut as MongoDB cuts them and
 * the local store's read by key; with the system property
 * varko.store.stockMemory, the library's own collections (the tests compare
 * answers with them).
 */
final class LimitedMemoryBackend extends MemoryBackend {
    private static final boolean STOCK = Boolean.getBoolean("varko.store.stockMemory");

    @Override
    public MemoryDatabase openOrCreateDatabase(String databaseName) {
        return STOCK ? super.openOrCreateDatabase(databaseName)
            : new KeyedMemoryDatabase(databaseName, getCursorRegistry());
    }

    @Override
    public Document handleCommand(Channel channel, String db, String command, Document query) {
        return ReplyLimit.cut(command, super.handleCommand(channel, db, command, query),
            getCursorRegistry());
    }
}
