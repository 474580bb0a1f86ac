// Example.cs: a whole host in C# over the host library. It starts the agent with detection on,
// prints every event, keeps the session in a file whenever its saved form changes and hands
// that file back at its next start.
//
//   mono gamedetect-host-example.exe SESSION_FILE AGENT [AGENT_ARGUMENT...]
//
// A line "scan" on standard input asks for a scan now; the end of standard input shuts the
// agent down. The session file stays for the next start.
using System;
using System.IO;
using System.Linq;
using System.Threading;
using GameDetect.Host;

static class Example
{
    static string Describe(Session s)
    {
        if (s == null)
            return "none";
        return string.Format("{0} \"{1}\" {2}", s.GameId, s.DisplayName, s.LocalSessionId) +
               string.Concat(s.Identities.Select(i => " " + i.Pid + "/" + i.Created));
    }

    // Written beside the file and moved over it, so a crash never leaves half a session.
    static void Keep(string file, byte[] saved)
    {
        if (saved == null)
        {
            File.Delete(file);
            return;
        }
        File.WriteAllBytes(file + ".partial", saved);
        if (File.Exists(file))
            File.Replace(file + ".partial", file, null);
        else
            File.Move(file + ".partial", file);
    }

    static string Print(HostEvent e, string file)
    {
        switch (e.Kind)
        {
        case EventKind.Start:
            return "start " + Describe(e.Session);
        case EventKind.Change:
            return "change " + Describe(e.Session) + " from " + Describe(e.Previous);
        case EventKind.Stop:
            return "stop " + Name((StopCause)e.Cause) + " " + Describe(e.Previous);
        case EventKind.Current:
            return "current " + Name((CurrentCause)e.Cause) + " " + Describe(e.Session) +
                   " pending " + Describe(e.Pending);
        case EventKind.State:
            return "state " + Name(e.State) + (e.Pid != 0 ? " pid " + e.Pid : "");
        case EventKind.Save:
            Keep(file, e.Saved);
            return "save " + (e.Saved == null ? 0 : e.Saved.Length) + " bytes";
        case EventKind.Error:
            return "error " + (int)e.ErrorCode + " " + e.Message;
        case EventKind.Restart:
            return "restart pid " + e.Pid + " after " + e.PreviousPid + " attempt " + e.Attempt +
                   (e.Resumed ? " resumed" : "");
        case EventKind.Exit:
            return "exit " + Name((ExitReason)e.Cause) + " " + e.Message;
        case EventKind.Diag:
            return "diag " + e.Line;
        default:
            return "event " + (int)e.Kind;
        }
    }

    // "NotResumed" as "not-resumed", as the other hosts print it.
    static string Name(Enum value)
    {
        return string.Concat(value.ToString().Select(
            (c, i) =>
                char.IsUpper(c) ? (i > 0 ? "-" : "") + char.ToLowerInvariant(c) : c.ToString()));
    }

    static int Main(string[] args)
    {
        if (args.Length < 2)
        {
            Console.Error.WriteLine(
                "usage: gamedetect-host-example.exe SESSION_FILE AGENT [AGENT_ARGUMENT...]");
            return 2;
        }
        string file = args[0];
        Host host;
        try
        {
            host = new Host(new HostOptions {
                AgentPath = args[1],
                Args = args.Skip(2).ToArray(),
                Detect = true,
                SavedSession = File.Exists(file) ? File.ReadAllBytes(file) : null,
            });
        }
        catch (HostException error)
        {
            Console.Error.WriteLine("gamedetect-host-example: " + error.Message);
            return 1;
        }

        // Commands come from another thread, which the library allows; the lock keeps them off a
        // disposed host.
        var gate = new object();
        bool open = true;
        var input = new Thread(() => {
            string line;
        while ((line = Console.In.ReadLine()) != null)
            lock (gate) if (open && line.StartsWith("scan")) host.ScanNow();
        lock (gate) if (open) host.Shutdown(0);
    }) { IsBackground = true };
    input.Start();

    int exitCode = 0;
    HostEvent e;
    while ((e = host.NextEvent(uint.MaxValue)) != null)
    {
        Console.WriteLine(Print(e, file));
        if (e.Kind == EventKind.Exit && e.Cause != (int)ExitReason.Shutdown)
            exitCode = 1;
    }
    lock (gate)
    {
        open = false;
        host.Dispose();
    }
    return exitCode;
}
}
