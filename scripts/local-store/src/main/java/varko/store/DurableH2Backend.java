package varko.store;

import de.bwaldvogel.mongo.MongoDatabase;
import de.bwaldvogel.mongo.backend.h2.H2Backend;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.exception.MongoServerError;
import io.netty.channel.Channel;
import java.net.InetSocketAddress;
import java.nio.file.Path;
import java.util.List;
import java.util.Set;
import org.h2.mvstore.MVMap;
import org.h2.mvstore.MVStore;
import java.util.function.Consumer;

/**
 * The H2 store of a server. The H2 backend commits on its own only about once
 * a second, so a server that is killed would lose what it acknowledged last:
 * here every request that changed the store is committed and synced before
 * its reply goes out.
 *
 * It keeps no index of the library's but unique ones (see
 * withoutRebuiltIndexes), and one of its own by set (SetIndex); it compacts
 * its file when left alone (IdleCompaction); and when the store has closed
 * under it (a full disk does that), it says so in the reply and calls
 * `closed`.
 */
final class DurableH2Backend extends H2Backend {
    /** Sent by scripts/varko --stop before it signals the server, so that the log says why. */
    static final String STOP = "varkoStoreStop";
    /** The code of MongoDB's "out of disk space" error. */
    private static final int OUT_OF_DISK_SPACE = 14031;
    private static final int CANNOT_CREATE_INDEX = 67;
    /** The keys of the indexes that Varko asks for: `cards`' order, and `set`'s. */
    private static final Set<List<String>> VARKO_INDEXES = Set.of(
        List.of(SetIndex.NUMBER), List.of(SetIndex.SET, SetIndex.NUMBER));

    private final Activity activity = new Activity();
    private final IdleCompaction compaction;
    private final Path folder;
    private final Consumer<String> closed;

    DurableH2Backend(String file, Path folder, Consumer<String> closed) {
        super(withoutRebuiltIndexes(open(file)));
        this.compaction = new IdleCompaction(getMvStore());
        this.folder = folder;
        this.closed = closed;
    }

    /**
     * How long a chunk of the file is kept once no longer used: the system
     * property varko.store.retentionMillis (a reproduction of a rewritten file
     * sets 0), else the store's default (45 s, for disks that write late).
     * What a command reads is kept by handleCommand however old it is, and
     * cursors hold no version of the store between their batches.
     */
    private static final Integer RETENTION_MILLIS = Integer.getInteger("varko.store.retentionMillis");

    private static MVStore open(String file) {
        MVStore store = MVStore.open(file);
        if (RETENTION_MILLIS != null) {
            store.setRetentionTime(RETENTION_MILLIS);
        }
        return store;
    }

    /**
     * The backend keeps an index that is not unique in memory alone, and
     * rebuilds it at every start by reading every document: 25 s at 50,000
     * cards. Its sorts do not use such an index, so the store keeps none
     * (createIndexes answers Varko's and refuses others, and those of earlier
     * versions go here).
     */
    private static MVStore withoutRebuiltIndexes(MVStore store) {
        for (String name : store.getMapNames()) {
            if (!(name.startsWith("databases.") && name.endsWith(".system.indexes"))) {
                continue;
            }
            MVMap<Object, Object> indexes = store.openMap(name);
            for (Object key : List.copyOf(indexes.keySet())) {
                if (indexes.get(key) instanceof Document index && !keptIndex(index)) {
                    indexes.remove(key);
                }
            }
        }
        store.commit();
        return store;
    }

    /** Whether `index` is one that Varko asks for, each key ascending, with no other option. */
    private static boolean varkoIndex(Object index) {
        return index instanceof Document asked && asked.keySet().equals(Set.of("key", "name"))
            && asked.get("key") instanceof Document key
            && VARKO_INDEXES.contains(List.copyOf(key.keySet()))
            && key.values().stream().allMatch(order -> order instanceof Number n && n.doubleValue() == 1);
    }

    private static boolean keptIndex(Document index) {
        return Boolean.TRUE.equals(index.get("unique"))
            || index.get("key") instanceof Document key && key.keySet().equals(Set.of("_id"));
    }

    /** Its databases are the library's, with a find that holds only what it prints. */
    @Override
    protected MongoDatabase openOrCreateDatabase(String databaseName) {
        return new ProjectingH2Database(databaseName, getMvStore(), getCursorRegistry());
    }

    Activity activity() {
        return activity;
    }

    private void persist() {
        if (getMvStore().hasUnsavedChanges()) {
            commit();
            getMvStore().sync();
        }
    }

    @Override
    public Document handleCommand(Channel channel, String db, String command, Document query) {
        activity.request();
        if (command.equals(STOP)) {
            // The signal that follows ends the server; this says who sent it.
            ServerLog.stopping("scripts/varko --stop");
            return new Document("ok", 1.0);
        }
        if (command.equalsIgnoreCase("whatsmyuri") && channel != null
            && !(channel.remoteAddress() instanceof InetSocketAddress)) {
            // The library's answer expects a TCP peer.
            return new Document("you", "local").append("ok", 1.0);
        }
        if (command.equalsIgnoreCase("createIndexes") && query.get("indexes") instanceof List<?> asked
            && asked.stream().anyMatch(index -> !(index instanceof Document d) || !keptIndex(d))) {
            if (asked.stream().allMatch(DurableH2Backend::varkoIndex)) {
                // The store keeps its own index by set (SetIndex) and sorts without one.
                return new Document("note", "all indexes already exist").append("ok", 1.0);
            }
            // Returned, not thrown: the library logs what a command throws, with its trace.
            return new Document("ok", 0.0)
                .append("errmsg", "the local store keeps unique indexes only: it sorts without an "
                    + "index, and would rebuild any other index from every document at each start")
                .append("code", CANNOT_CREATE_INDEX).append("codeName", "CannotCreateIndex");
        }
        Document reply;
        try {
            // The pages that this command reads stay in the file until it is done: a chunk
            // that is rewritten meanwhile is freed once no version in use needs it, and a
            // reader that the store does not know of (the library's finds) would meet a chunk
            // that is gone ("Chunk N not found").
            MVStore.TxCounter reading = getMvStore().registerVersionUsage();
            compaction.commandStarts(command);
            try {
                reply = super.handleCommand(channel, db, command, query);
            } finally {
                compaction.commandEnds(command);
                getMvStore().deregisterVersionUsage(reading);
                persist();
            }
        } catch (RuntimeException e) {
            if (!getMvStore().isClosed()) {
                throw e;
            }
            throw storeClosed(e);
        }
        return ReplyLimit.cut(command, reply, getCursorRegistry());
    }

    private MongoServerError storeClosed(RuntimeException e) {
        Throwable cause = getMvStore().getPanicException() != null ? getMvStore().getPanicException() : e;
        boolean full = diskFull(cause) || diskFull(e);
        String what = full ? "the local store's disk is full" : "the local store has closed";
        ServerLog.error(what, cause);
        closed.accept(what);
        String log = folder != null ? " (its log: " + folder.resolve("server.log") + ")" : "";
        return new MongoServerError(OUT_OF_DISK_SPACE, "OutOfDiskSpace",
            what + "; its server has stopped" + log);
    }

    /** Whether `error` or one of its causes is the system's "No space left on device". */
    private static boolean diskFull(Throwable error) {
        for (Throwable t = error; t != null; t = t.getCause()) {
            if (t.getMessage() != null && t.getMessage().contains("No space left")) {
                return true;
            }
        }
        return false;
    }

    @Override
    public void close() {
        compaction.close();
        super.close();
    }
}
