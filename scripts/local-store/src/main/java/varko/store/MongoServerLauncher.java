package varko.store;

import de.bwaldvogel.mongo.MongoBackend;
import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.MongoDatabase;
import java.io.IOException;
import java.io.InputStream;
import java.net.URLEncoder;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * Runs a MongoDB-compatible server (mongo-java-server): on 127.0.0.1 for the
 * tests, or on a Unix domain socket as the local store of scripts/varko.
 *
 * Usage: MongoServerLauncher [--port N | --socket PATH] [--h2 FILE] [--prepare]
 *                            [--watch-stdin] [--state FILE --folder DEVICE:INODE]
 *                            [--idle-stop MINUTES --lock FILE]
 *
 * --port N       TCP port to bind on 127.0.0.1 (default 0: any free port)
 * --socket PATH  listen on this Unix domain socket instead; its folder decides
 *                who may connect
 * --h2 FILE      keep the data in an H2 file instead of memory; every request
 *                that changes it is committed and synced before it is answered
 * --prepare      create Varko's collection before listening, so that the
 *                first writers do not race to create it
 * --watch-stdin  stop when standard input reaches end of file, so the server
 *                never outlives the process that started it
 * --state FILE   once listening, write the server's state there (0600): its
 *                pid, the folder it serves (as --folder names it) and its socket
 * --idle-stop M  stop once no client has been connected for M minutes and no
 *                process holds an fcntl lock on the --lock FILE (the commands
 *                that use the server hold it shared); the server holds it
 *                exclusively while it stops
 *
 * Prints its connection string on standard output once it accepts
 * connections, or one line "error: MESSAGE" when it cannot start (status 1);
 * stops cleanly on SIGTERM/SIGINT, removing the state file if it names it.
 */
public final class MongoServerLauncher {
    private MongoServerLauncher() {
    }

    public static void main(String[] args) throws Exception {
        LauncherOptions options = LauncherOptions.parse(args);
        Running running = start(options);
        System.out.println(running.uri());
        System.out.flush();
        if (options.idleMinutes() > 0) {
            watchIdle(running.h2(), (long) (options.idleMinutes() * 60_000), options.lock(),
                running.stop());
        }
        if (options.watchStdin()) {
            InputStream in = System.in;
            byte[] buffer = new byte[256];
            while (in.read(buffer) >= 0) {
                // Input is ignored; only its end matters.
            }
            ServerLog.stopping("its standard input ended (the process that started it is gone)");
            System.exit(0);
        }
        Thread.currentThread().join();
    }

    /** A listening server: its connection string, its H2 store if any, and what stops it. */
    private record Running(String uri, DurableH2Backend h2, Runnable stop) {
    }

    /**
     * Opens the store and listens; on failure prints one line "error: MESSAGE"
     * for the starter (the trace goes to the log) and exits with status 1.
     */
    private static Running start(LauncherOptions options) {
        Path folder = options.state() != null ? options.state().toAbsolutePath().getParent() : null;
        DurableH2Backend h2 = null;
        Listener listener;
        String uri;
        try {
            MongoBackend backend;
            if (options.h2File() != null) {
                h2 = new DurableH2Backend(options.h2File(), folder,
                    MongoServerLauncher::exitAfterReply);
                if (options.prepare()) {
                    prepareCollection(h2);
                }
                backend = h2;
            } else {
                backend = new LimitedMemoryBackend();
            }
            Path socket = options.socket();
            if (socket != null) {
                // The H2 file's lock is held by now: a socket left there is
                // from a server of this folder that is gone.
                Files.deleteIfExists(socket);
                listener = new DomainSocketListener(backend, socket, h2 != null ? h2.activity() : null);
                uri = "mongodb://" + URLEncoder.encode(socket.toString(), StandardCharsets.UTF_8)
                    + "/";
            } else {
                MongoServer server = new MongoServer(backend);
                server.bind("127.0.0.1", options.port());
                listener = server::shutdown;
                uri = "mongodb://127.0.0.1:" + server.getLocalAddress().getPort() + "/";
            }
            if (options.state() != null) {
                publish(options.state(), options.device(), options.inode(), socket);
            }
        } catch (Exception e) {
            ServerLog.error("did not start", e);
            String message = e.getMessage() != null ? e.getMessage() : e.toString();
            System.out.println("error: " + message.replaceAll("\\s+", " ").strip());
            System.exit(1);
            throw new IllegalStateException("unreachable", e);
        }
        Runnable stop = stopper(listener, options.state(), options.socket());
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            ServerLog.shuttingDown();
            stop.run();
        }));
        ServerLog.started((options.h2File() != null ? "the store " + options.h2File() : "a store in memory")
            + ", listening on " + (options.socket() != null ? options.socket() : uri));
        return new Running(uri, h2, stop);
    }

    /**
     * Stops the server once: removes its state file (and socket) if they are
     * still its own, then shuts the listener, which also closes the backend
     * and so flushes the H2 file.
     */
    private static Runnable stopper(Listener listener, Path state, Path socket) {
        AtomicBoolean stopped = new AtomicBoolean();
        return () -> {
            if (stopped.compareAndSet(false, true)) {
                try {
                    if (state != null && removeIfOurs(state) && socket != null) {
                        Files.deleteIfExists(socket);
                    }
                } catch (IOException e) {
                    ServerLog.error("could not remove the state file", e);
                }
                listener.shutdown();
                ServerLog.stopped();
            }
        };
    }

    /**
     * A store that closed under the server (a full disk) cannot be reopened
     * by it: it goes, and the next command starts a fresh one.
     */
    private static void exitAfterReply(String reason) {
        ServerLog.stopping(reason);
        Thread exit = new Thread(() -> {
            sleepQuietly(200);  // the reply that tells why goes out first
            System.exit(3);
        }, "store-closed");
        exit.setDaemon(true);
        exit.start();
    }

    /** Varko's collection, made before the first writers would race to make it. */
    private static void prepareCollection(DurableH2Backend backend) {
        MongoDatabase db = backend.resolveDatabase("varko");
        if (db.resolveCollection("cards", false) == null) {
            db.createCollectionOrThrowIfExists("cards");
            backend.commit();
            backend.getMvStore().sync();
        }
    }

    private static void sleepQuietly(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** How long a server is left alone before it gives memory back. */
    private static final long SETTLE_MILLIS = 3_000;

    private static void watchIdle(DurableH2Backend backend, long idleMillis, Path lock, Runnable stop) {
        ScheduledExecutorService timer = Executors.newSingleThreadScheduledExecutor(task -> {
            Thread thread = new Thread(task, "idle-stop");
            thread.setDaemon(true);
            return thread;
        });
        long period = Math.max(200, Math.min(idleMillis / 10, 2_000));
        timer.scheduleWithFixedDelay(() -> {
            if (backend.activity().settledFor(SETTLE_MILLIS)) {
                // A listing leaves the heap grown by its whole result; a full
                // collection gives what is free back to the system
                // (-XX:MaxHeapFreeRatio), so the idle server stays small.
                System.gc();
            }
            if (!backend.activity().idleFor(idleMillis)) {
                return;
            }
            try (FileChannel channel = FileChannel.open(lock, StandardOpenOption.CREATE,
                     StandardOpenOption.WRITE)) {
                // Held until the process ends; refused while a command uses the server.
                if (channel.tryLock() == null) {
                    return;
                }
                // A command may have connected before it took its lock.
                if (!backend.activity().idleFor(idleMillis)) {
                    return;
                }
                ServerLog.stopping("no command used it for " + idleMillis / 1000 + " s");
                stop.run();
                Runtime.getRuntime().halt(0);
            } catch (Exception e) {
                // Tried again at the next check; an exception here would end them.
                ServerLog.error("the idle check failed", e);
            }
        }, period, period, TimeUnit.MILLISECONDS);
    }

    private static void publish(Path state, long device, long inode, Path socket)
            throws IOException {
        Path tmp = state.resolveSibling(state.getFileName() + ".tmp");
        Files.deleteIfExists(tmp);
        Files.createFile(tmp, PosixFilePermissions.asFileAttribute(
            PosixFilePermissions.fromString("rw-------")));
        Files.writeString(tmp, StoreState.text(ProcessHandle.current().pid(), device, inode, socket));
        Files.move(tmp, state, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    }

    /** Removes the state file if it names this process; says whether it did. */
    private static boolean removeIfOurs(Path state) throws IOException {
        try {
            if (StoreState.pid(Files.readString(state)) == ProcessHandle.current().pid()) {
                Files.delete(state);
                return true;
            }
        } catch (NoSuchFileException e) {
            // Nobody published this server.
        }
        return false;
    }

    /** What stops a listening server. */
    interface Listener {
        void shutdown();
    }
}
