// The parser's worker module: imported for its effect of registering itself.
declare module "pdfjs-dist/build/pdf.worker.mjs";
