// The text of an answer: Markdown per block; a block past the size limit, or
// the growing last block of a long streaming answer, shows as plain text in
// fixed pieces so no frame re-parses or re-lays the whole answer.
import { memo } from "react";
import { pieces, splitBlocks } from "./blocks";
import { Markdown } from "./Markdown";

const LIVE_LIMIT = 6000;
const BLOCK_LIMIT = 20000;

// Each piece is its own block, so a growing text re-lays only its last piece.
const Plain = memo(function Plain({ text }: { text: string }) {
  return (
    <div className="md-plain">
      {pieces(text).map((p, i) => <Piece key={i} text={p} />)}
    </div>
  );
});

const Piece = memo(function Piece({ text }: { text: string }) {
  return <div className="md-piece">{text}</div>;
});

export function AnswerText({ text, streaming }: { text: string; streaming: boolean }) {
  const blocks = splitBlocks(text);
  return (
    <>
      {blocks.map((b, i) => {
        const last = i === blocks.length - 1;
        const plain = b.length > BLOCK_LIMIT || (streaming && last && b.length > LIVE_LIMIT);
        return plain ? <Plain key={i} text={b} /> : <Markdown key={i} text={b} />;
      })}
    </>
  );
}
