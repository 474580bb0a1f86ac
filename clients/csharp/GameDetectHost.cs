// GameDetectHost.cs: the gamedetect host library for C#, over P/Invoke. The native library is
// gamedetect_host.dll on Windows and libgamedetect_host.so on Linux (Mono), found beside the
// program or on the system's library path.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace GameDetect.Host
{
public enum Status
{
    Ok = 0,
    Timeout = 1,
    Ended = 2,
    InvalidArgument = -1,
    NoAgent = -2,
    Spawn = -3,
    AlreadyEnded = -4,
    Busy = -5,
    System = -6,
    Protocol = -7
}
public enum EventKind
{
    Start = 1,
    Change,
    Stop,
    Current,
    State,
    Save,
    Error,
    Restart,
    Exit,
    Diag
}
public enum CurrentCause
{
    Started = 1,
    Changed,
    Stopped,
    Continued,
    Lost
}
public enum StopCause
{
    Agent = 1,
    NotResumed,
    AgentLost
}
public enum ExitReason
{
    Shutdown = 1,
    GaveUp,
    Exited
}
public enum AgentState
{
    Starting = 1,
    Running,
    Restarting,
    Stopping,
    Exited
}

/// <summary>A call the library refused or could not do, with its status.</summary>
public class HostException : Exception
{
    public Status Status { get; private set; }
    public HostException(Status status, string message) : base(message)
    {
        Status = status;
    }
}

public sealed class Identity
{
    public uint Pid;
    public ulong Created; // exact: a Windows FILETIME
}

public sealed class Session
{
    public string GameId, DisplayName, LocalSessionId;
    public ulong FirstDetectedAt; // milliseconds since the Unix epoch
    public Identity[] Identities;
}

/// <summary>One event, copied out of the library; which members mean something depends on Kind
/// (as in gamedetect_host.h). Cause is a CurrentCause, StopCause or ExitReason by Kind.</summary>
public sealed class HostEvent
{
    public EventKind Kind;
    public int Cause;
    public Session Session, Previous, Pending;
    public ulong? Sequence;
    public AgentState State, PreviousState;
    public byte[] Saved; // Save: the bytes to keep; null: forget what was kept
    public string Message, Line;
    public Status ErrorCode;
    public uint Pid, PreviousPid, Attempt; // Pid: Restart, and State once the agent runs
    public long? ExitCode;
    public int Signal;
    public bool Resumed;
}

public sealed class HostOptions
{
    public string AgentPath;
    public string[] Args = new string[0];
    public byte[] SavedSession;
    public bool Detect;
    public bool Restart = true;
    public uint InitialDelayMs, MaxDelayMs, RapidFailureMs, MaxRapidFailures; // 0: default
    public uint HelloTimeoutMs, ShutdownTimeoutMs;                            // 0: default
    public bool UseJob = true;
}

/// <summary>One supervised agent. Methods may be called from any thread; NextEvent from one at
/// a time. Dispose ends the agent.</summary>
public sealed class Host : IDisposable
{
    IntPtr handle;
    Native.Event scratch;

    public Host(HostOptions options)
    {
        var allocated = new List<IntPtr>();
        try
        {
            var native = new Native.Options();
            Native.gd_host_options_init(ref native);
            native.agent_path = Utf8(options.AgentPath ?? "", allocated);
            var args = options.Args ?? new string[0];
            native.args = Marshal.AllocHGlobal(IntPtr.Size * Math.Max(1, args.Length));
            allocated.Add(native.args);
            for (int i = 0; i < args.Length; i++)
                Marshal.WriteIntPtr(native.args, i * IntPtr.Size, Utf8(args[i], allocated));
            native.arg_count = (UIntPtr)args.Length;
            var saved = options.SavedSession ?? new byte[0];
            if (saved.Length > 0)
            {
                native.saved_session = Marshal.AllocHGlobal(saved.Length);
                allocated.Add(native.saved_session);
                Marshal.Copy(saved, 0, native.saved_session, saved.Length);
            }
            native.saved_session_size = (UIntPtr)saved.Length;
            native.detect = options.Detect ? 1 : 0;
            native.restart = options.Restart ? 1 : 0;
            native.initial_delay_ms = options.InitialDelayMs;
            native.max_delay_ms = options.MaxDelayMs;
            native.rapid_failure_ms = options.RapidFailureMs;
            native.max_rapid_failures = options.MaxRapidFailures;
            native.hello_timeout_ms = options.HelloTimeoutMs;
            native.shutdown_timeout_ms = options.ShutdownTimeoutMs;
            native.use_job = options.UseJob ? 1 : 0;
            Native.Error error;
            var status = Native.gd_host_create(ref native, out handle, out error);
            if (status != Status.Ok)
                throw new HostException(status, error.Text());
        }
        finally
        {
            foreach (var p in allocated)
                Marshal.FreeHGlobal(p);
        }
    }

    public static string Version
    {
        get {
            return Marshal.PtrToStringAnsi(Native.gd_host_version());
        }
    }

    /// <summary>The next event within timeoutMs (uint.MaxValue: no limit); null on a timeout or
    /// once every event was pulled after the exit (then Ended is true).</summary>
    public HostEvent NextEvent(uint timeoutMs)
    {
        scratch.size = (UIntPtr)Marshal.SizeOf(typeof(Native.Event));
        var status = Native.gd_host_next_event(Live(), ref scratch, timeoutMs);
        if (status == Status.Ended)
            Ended = true;
        if (status == Status.Ok)
            return Copy(ref scratch);
        if (status == Status.Timeout || status == Status.Ended)
            return null;
        throw new HostException(status, "gd_host_next_event failed");
    }

    public bool Ended { get; private set; }
    /// <summary>A Windows event HANDLE, or a Linux file descriptor, ready while an event
    /// waits.</summary>
    public IntPtr WaitHandle
    {
        get {
            return Native.gd_host_wait_handle(Live());
        }
    }

    public void SetDetection(bool on)
    {
        Native.Error e;
        Check(Native.gd_host_set_detection(Live(), on ? 1 : 0, out e), e);
    }

    public void Sleep(bool asleep)
    {
        Native.Error e;
        Check(Native.gd_host_sleep(Live(), asleep ? 1 : 0, out e), e);
    }

    public void ScanNow()
    {
        Native.Error e;
        Check(Native.gd_host_scan_now(Live(), out e), e);
    }

    /// <summary>Asks the agent to end, killing it after graceMs (0: the option); an Exit event
    /// follows.</summary>
    public void Shutdown(uint graceMs)
    {
        Native.Error e;
        Check(Native.gd_host_shutdown(Live(), graceMs, out e), e);
    }

    public void Dispose()
    {
        var h = handle;
        handle = IntPtr.Zero;
        if (h != IntPtr.Zero)
            Native.gd_host_destroy(h);
        GC.SuppressFinalize(this);
    }

    ~Host()
    {
        if (handle != IntPtr.Zero)
            Native.gd_host_destroy(handle);
    }

    IntPtr Live()
    {
        if (handle == IntPtr.Zero)
            throw new ObjectDisposedException("Host");
        return handle;
    }

    static void Check(Status status, Native.Error error)
    {
        if (status != Status.Ok)
            throw new HostException(status, error.Text());
    }

    static IntPtr Utf8(string text, List<IntPtr> allocated)
    {
        var bytes = Encoding.UTF8.GetBytes(text);
        var p = Marshal.AllocHGlobal(bytes.Length + 1);
        allocated.Add(p);
        Marshal.Copy(bytes, 0, p, bytes.Length);
        Marshal.WriteByte(p, bytes.Length, 0);
        return p;
    }

    static byte[] Bytes(Native.String s)
    {
        var bytes = new byte[(long)s.size];
        if (bytes.Length > 0)
            Marshal.Copy(s.data, bytes, 0, bytes.Length);
        return bytes;
    }

    static string Text(Native.String s)
    {
        return Encoding.UTF8.GetString(Bytes(s));
    }

    static Session CopySession(IntPtr p)
    {
        if (p == IntPtr.Zero)
            return null;
        var s = (Native.Session)Marshal.PtrToStructure(p, typeof(Native.Session));
        var identities = new Identity[(long)s.identity_count];
        int stride = Marshal.SizeOf(typeof(Native.Identity));
        for (int i = 0; i < identities.Length; i++)
        {
            var id = (Native.Identity)Marshal.PtrToStructure(
                new IntPtr(s.identities.ToInt64() + i * stride), typeof(Native.Identity));
            identities[i] = new Identity { Pid = id.pid, Created = id.created };
        }
        return new Session { GameId = Text(s.game_id), DisplayName = Text(s.display_name),
                             LocalSessionId = Text(s.local_session_id),
                             FirstDetectedAt = s.first_detected_at, Identities = identities };
    }

    static HostEvent Copy(ref Native.Event e)
    {
        return new HostEvent {
            Kind = (EventKind)e.kind,
            Cause = e.cause,
            Session = CopySession(e.session),
            Previous = CopySession(e.previous),
            Pending = CopySession(e.pending),
            Sequence = e.has_sequence != 0 ? (ulong?)e.sequence : null,
            State = (AgentState)e.state,
            PreviousState = (AgentState)e.previous_state,
            Saved = e.kind == (int)EventKind.Save && (long)e.saved.size > 0 ? Bytes(e.saved) : null,
            Message = Text(e.message),
            Line = Text(e.line),
            ErrorCode = (Status)e.error_code,
            Pid = e.pid,
            PreviousPid = e.previous_pid,
            Attempt = e.attempt,
            ExitCode = e.has_exit_code != 0 ? (long?)e.exit_code : null,
            Signal = e.signal,
            Resumed = e.resumed != 0,
        };
    }
}

/// <summary>The C declarations, field for field as gamedetect_host.h lays them out.</summary>
public static class Native
{
    const string Library = "gamedetect_host";

    [StructLayout(LayoutKind.Sequential)]
    public struct Error
    {
        public int status;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 512)]
        public byte[] message;
        public string Text()
        {
            if (message == null)
                return "";
            int end = Array.IndexOf(message, (byte)0);
            return Encoding.UTF8.GetString(message, 0, end < 0 ? message.Length : end);
        }
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Options
    {
        public UIntPtr size;
        public IntPtr agent_path, args;
        public UIntPtr arg_count;
        public IntPtr saved_session;
        public UIntPtr saved_session_size;
        public int detect, restart;
        public uint initial_delay_ms, max_delay_ms, rapid_failure_ms, max_rapid_failures;
        public uint hello_timeout_ms, shutdown_timeout_ms;
        public int use_job;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct String
    {
        public IntPtr data;
        public UIntPtr size;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Identity
    {
        public uint pid;
        public ulong created;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Session
    {
        public String game_id, display_name, local_session_id;
        public ulong first_detected_at;
        public IntPtr identities;
        public UIntPtr identity_count;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Event
    {
        public UIntPtr size;
        public int kind, cause;
        public IntPtr session, previous, pending;
        public int has_sequence;
        public ulong sequence;
        public int state, previous_state;
        public String saved, message, line;
        public int error_code;
        public uint pid, previous_pid;
        public int has_exit_code;
        public long exit_code;
        public int signal;
        public uint attempt;
        public int resumed;
    }

    [DllImport(Library)]
    public static extern IntPtr gd_host_version();
    [DllImport(Library)]
    public static extern void gd_host_options_init(ref Options options);
    [DllImport(Library)]
    public static extern Status gd_host_create(ref Options options, out IntPtr host,
                                               out Error error);
    [DllImport(Library)]
    public static extern Status gd_host_next_event(IntPtr host, ref Event e, uint timeoutMs);
    [DllImport(Library)]
    public static extern IntPtr gd_host_wait_handle(IntPtr host);
    [DllImport(Library)]
    public static extern Status gd_host_set_detection(IntPtr host, int on, out Error error);
    [DllImport(Library)]
    public static extern Status gd_host_sleep(IntPtr host, int asleep, out Error error);
    [DllImport(Library)]
    public static extern Status gd_host_scan_now(IntPtr host, out Error error);
    [DllImport(Library)]
    public static extern Status gd_host_shutdown(IntPtr host, uint graceMs, out Error error);
    [DllImport(Library)]
    public static extern void gd_host_destroy(IntPtr host);
}
}
