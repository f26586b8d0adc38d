// Imported first by every view. zod otherwise probes `new Function` while the library builds
// its schemas, which the default content security policy of a view forbids and reports as a
// violation; without it zod checks messages as fast as a view needs.
import { config } from 'zod/v4/core';

config({ jitless: true });
