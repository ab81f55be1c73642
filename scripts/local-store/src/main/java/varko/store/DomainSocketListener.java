package varko.store;

import de.bwaldvogel.mongo.MongoBackend;
import de.bwaldvogel.mongo.wire.MongoDatabaseHandler;
import de.bwaldvogel.mongo.wire.MongoExceptionHandler;
import de.bwaldvogel.mongo.wire.MongoWireMessageEncoder;
import de.bwaldvogel.mongo.wire.MongoWireProtocolHandler;
import de.bwaldvogel.mongo.wire.MongoWireReplyEncoder;
import io.netty.bootstrap.ServerBootstrap;
import io.netty.channel.Channel;
import io.netty.channel.ChannelInitializer;
import io.netty.channel.EventLoopGroup;
import io.netty.channel.MultiThreadIoEventLoopGroup;
import io.netty.channel.group.ChannelGroup;
import io.netty.channel.group.DefaultChannelGroup;
import io.netty.channel.ChannelException;
import io.netty.channel.nio.NioIoHandler;
import io.netty.channel.socket.nio.NioChannelOption;
import io.netty.channel.socket.nio.NioServerDomainSocketChannel;
import io.netty.util.concurrent.GlobalEventExecutor;
import java.net.UnixDomainSocketAddress;
import jdk.net.ExtendedSocketOptions;
import jdk.net.UnixDomainPrincipal;
import java.nio.file.Path;

/**
 * The library's wire handlers on a Unix domain socket (MongoServer binds TCP
 * only): the same pipeline as MongoServer's, on the JDK's own domain sockets,
 * so no native library is needed on Linux or macOS.
 */
final class DomainSocketListener implements MongoServerLauncher.Listener {
    private final MongoBackend backend;
    private final EventLoopGroup boss = new MultiThreadIoEventLoopGroup(1, NioIoHandler.newFactory());
    private final EventLoopGroup workers = new MultiThreadIoEventLoopGroup(NioIoHandler.newFactory());
    private final ChannelGroup clients = new DefaultChannelGroup("mongo-clients", GlobalEventExecutor.INSTANCE);
    private final Channel channel;
    private static final String OWN_USER = System.getProperty("user.name");

    /** Listens on `socket`; the connections it lets in are told to `activity`, where there is one. */
    DomainSocketListener(MongoBackend backend, Path socket, Activity activity) {
        this.backend = backend;
        ServerBootstrap bootstrap = new ServerBootstrap()
            .group(boss, workers)
            .channel(NioServerDomainSocketChannel.class)
            .childHandler(new ChannelInitializer<Channel>() {
                @Override
                protected void initChannel(Channel ch) {
                    String stranger = stranger(ch);
                    if (stranger != null) {
                        ServerLog.refused(stranger);
                        ch.close();
                        return;
                    }
                    if (activity != null) {
                        activity.opened(ch);
                        ch.closeFuture().addListener(closed -> activity.closed(ch));
                    }
                    ch.pipeline().addLast(new MongoWireReplyEncoder(), new MongoWireMessageEncoder(),
                        new MongoWireProtocolHandler(), new MongoDatabaseHandler(backend, clients),
                        new MongoExceptionHandler());
                }
            });
        channel = bootstrap.bind(UnixDomainSocketAddress.of(socket)).syncUninterruptibly().channel();
    }

    /**
     * The user of a peer that is not this process's user, or null. The
     * folder of the socket keeps others out already; this holds where a
     * folder's rights were loosened. Where the system does not tell the peer,
     * the folder's rights alone decide.
     */
    private static String stranger(Channel ch) {
        try {
            UnixDomainPrincipal peer = ch.config().getOption(
                NioChannelOption.of(ExtendedSocketOptions.SO_PEERCRED));
            if (peer == null || peer.user().getName().equals(OWN_USER)) {
                return null;
            }
            return "user " + peer.user().getName();
        } catch (UnsupportedOperationException | ChannelException e) {
            return null;
        }
    }

    @Override
    public void shutdown() {
        channel.close().syncUninterruptibly();
        clients.close().syncUninterruptibly();
        boss.shutdownGracefully(0, 1, java.util.concurrent.TimeUnit.SECONDS).syncUninterruptibly();
        workers.shutdownGracefully(0, 1, java.util.concurrent.TimeUnit.SECONDS).syncUninterruptibly();
        backend.close();
    }
}
