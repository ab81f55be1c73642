import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.backend.h2.H2Backend;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import de.bwaldvogel.mongo.bson.Document;
import io.netty.channel.Channel;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetSocketAddress;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * Runs a MongoDB-compatible server (mongo-java-server) on 127.0.0.1 for the
 * tests and for local runs.
 *
 * Usage: MongoServerLauncher [--port N] [--h2 FILE] [--watch-stdin]
 *                            [--idle-stop MINUTES --lock FILE --state FILE]
 *
 * --port N       port to bind (default 0: any free port)
 * --h2 FILE      keep the data in an H2 file instead of memory; every request
 *                that changes it is committed and synced before it is answered
 * --watch-stdin  stop when standard input reaches end of file, so the server
 *                never outlives the process that started it
 * --state FILE  write "PID PORT" to FILE once listening, so that a server is
 *                found even when the process that started it is gone
 * --idle-stop M  stop once no client has been connected for M minutes. The
 *                decision is taken holding an fcntl lock on the --lock FILE,
 *                which the starters hold while they look for a running server;
 *                the --state FILE is removed first if it names this process.
 *
 * Prints "mongodb://127.0.0.1:PORT/" on standard output once it accepts
 * connections, or one line "error: MESSAGE" when it cannot start (status 1);
 * stops cleanly on SIGTERM/SIGINT.
 */
public final class MongoServerLauncher {
    public static void main(String[] args) throws Exception {
        int port = 0;
        String h2File = null;
        boolean watchStdin = false;
        double idleMinutes = 0;
        Path lock = null;
        Path state = null;
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--port" -> port = Integer.parseInt(args[++i]);
                case "--h2" -> h2File = args[++i];
                case "--watch-stdin" -> watchStdin = true;
                case "--idle-stop" -> idleMinutes = Double.parseDouble(args[++i]);
                case "--lock" -> lock = Path.of(args[++i]);
                case "--state" -> state = Path.of(args[++i]);
                default -> {
                    System.err.println("unknown argument: " + args[i]);
                    System.exit(2);
                }
            }
        }

        if (idleMinutes > 0 && (h2File == null || lock == null || state == null)) {
            System.err.println("--idle-stop needs --h2, --lock and --state");
            System.exit(2);
        }

        DurableH2Backend h2 = null;
        MongoServer server;
        try {
            if (h2File != null) {
                h2 = new DurableH2Backend(h2File);
            }
            server = new MongoServer(h2 != null ? h2 : new MemoryBackend());
            server.bind("127.0.0.1", port);
            if (state != null) {
                publish(state, server.getLocalAddress().getPort());
            }
        } catch (Exception e) {
            // The starter shows this line to the user; the trace goes to the log.
            e.printStackTrace();
            String message = e.getMessage() != null ? e.getMessage() : e.toString();
            System.out.println("error: " + message.replaceAll("\\s+", " ").strip());
            System.exit(1);
            return;
        }
        AtomicBoolean stopped = new AtomicBoolean();
        Runnable stop = () -> {
            // shutdown() also closes the backend, which flushes the H2 file.
            if (stopped.compareAndSet(false, true)) {
                server.shutdown();
            }
        };
        Runtime.getRuntime().addShutdownHook(new Thread(stop));

        InetSocketAddress address = server.getLocalAddress();
        System.out.println("mongodb://127.0.0.1:" + address.getPort() + "/");
        System.out.flush();

        if (idleMinutes > 0) {
            watchIdle(h2, (long) (idleMinutes * 60_000), lock, state, stop);
        }
        if (watchStdin) {
            InputStream in = System.in;
            byte[] buffer = new byte[256];
            while (in.read(buffer) >= 0) {
                // Input is ignored; only its end matters.
            }
            System.exit(0);
        }
        Thread.currentThread().join();
    }

    private static void watchIdle(DurableH2Backend backend, long idleMillis, Path lock, Path state,
                                  Runnable stop) {
        ScheduledExecutorService timer = Executors.newSingleThreadScheduledExecutor(task -> {
            Thread thread = new Thread(task, "idle-stop");
            thread.setDaemon(true);
            return thread;
        });
        long period = Math.max(200, Math.min(idleMillis / 10, 10_000));
        timer.scheduleWithFixedDelay(() -> {
            if (!backend.activity().idleFor(idleMillis)) {
                return;
            }
            try (FileChannel channel = FileChannel.open(lock, StandardOpenOption.CREATE,
                     StandardOpenOption.WRITE);
                 FileLock held = channel.lock()) {
                // A starter may have pinged while this waited for the lock.
                if (!backend.activity().idleFor(idleMillis)) {
                    return;
                }
                removeIfOurs(state);
                stop.run();
                // The lock goes with the process, once the H2 file is closed.
                Runtime.getRuntime().halt(0);
            } catch (Exception e) {
                // Tried again at the next check; an exception here would end them.
                e.printStackTrace();
            }
        }, period, period, TimeUnit.MILLISECONDS);
    }

    private static void publish(Path state, int port) throws IOException {
        Path tmp = state.resolveSibling(state.getFileName() + ".tmp");
        Files.writeString(tmp, ProcessHandle.current().pid() + " " + port + "\n");
        Files.move(tmp, state, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    }

    private static void removeIfOurs(Path state) throws IOException {
        try {
            String[] words = Files.readString(state).strip().split("\\s+");
            if (words[0].equals(Long.toString(ProcessHandle.current().pid()))) {
                Files.delete(state);
            }
        } catch (NoSuchFileException e) {
            // Nobody published this server.
        }
    }

    /** Open connections and the time of the last request or disconnection. */
    static final class Activity {
        private final Set<Channel> open = ConcurrentHashMap.newKeySet();
        private volatile long last = System.nanoTime();

        void request(Channel channel) {
            if (channel != null) {
                open.add(channel);
            }
            last = System.nanoTime();
        }

        void closed(Channel channel) {
            open.remove(channel);
            last = System.nanoTime();
        }

        boolean idleFor(long millis) {
            return open.isEmpty() && System.nanoTime() - last > millis * 1_000_000;
        }
    }

    /**
     * The H2 backend commits on its own only about once a second, so a server
     * that is killed loses what it acknowledged last. Here every request that
     * changed the store is committed and synced before its reply goes out.
     */
    static final class DurableH2Backend extends H2Backend {
        private final Activity activity = new Activity();

        DurableH2Backend(String file) {
            super(file);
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
            activity.request(channel);
            try {
                return super.handleCommand(channel, db, command, query);
            } finally {
                persist();
            }
        }

        @Override
        public void handleClose(Channel channel) {
            super.handleClose(channel);
            activity.closed(channel);
        }
    }
}
