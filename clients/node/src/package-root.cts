// The folder of this package, where the programs it carries lie. A CommonJS module in both
// builds, so that __dirname is there: the compiled file lies in dist/cjs or dist/esm.

import { resolve } from "node:path";

export const packageRoot: string = resolve(__dirname, "..", "..");
