// LayoutCheck.cs: prints the size and field offsets of the P/Invoke structures as marshalled, in
// the form of the C side's abi_layout, for the test that holds the two equal.
using System;
using System.Linq;
using System.Runtime.InteropServices;
using GameDetect.Host;

static class LayoutCheck
{
    static string Layout(string name, Type type)
    {
        var fields =
            type.GetFields()
                .Where(f => !f.IsStatic)
                .Select(f => string.Format(",\"{0}\":{1}", f.Name, Marshal.OffsetOf(type, f.Name)));
        return string.Format("\"{0}\":{{\"sizeof\":{1}{2}}}", name, Marshal.SizeOf(type),
                             string.Concat(fields));
    }

    static void Main()
    {
        Console.WriteLine("{" +
                          string.Join(",",
                                      new[] {
                                          Layout("gd_error", typeof(Native.Error)),
                                          Layout("gd_host_options", typeof(Native.Options)),
                                          Layout("gd_string", typeof(Native.String)),
                                          Layout("gd_identity", typeof(Native.Identity)),
                                          Layout("gd_session", typeof(Native.Session)),
                                          Layout("gd_event", typeof(Native.Event)),
                                      }) +
                          "}");
    }
}
